#include "utils/tcp_client.h"

#include <cerrno>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/broadcast_next.h"
#include "utils/log.h"
#include "utils/quoted_bytes.h"

namespace qz {

// The client's feeder: the chunks it reads and the sink it feeds them to. Used only on the client's
// executor.
struct TcpClient::Feeder {
  Feeder(ChunkReceiver r, std::unique_ptr<ByteSink> s) : receiver(std::move(r)), sink(std::move(s)) {}
  ChunkReceiver receiver;
  std::unique_ptr<ByteSink> sink;
  std::uint64_t connection = 0;  // the connection it reads; 0 until a connect made or found one
  bool closing = false;          // that connection's read loop has ended: it feeds the rest, then ends
};

// One send's bytes on their way to the writer. Used only on the client's executor.
struct TcpClient::Outgoing {
  Outgoing(std::vector<std::uint8_t> d, const asio::any_io_executor& ex)
      : data(std::move(d)), done(ex, asio::steady_timer::time_point::max()) {}
  std::vector<std::uint8_t> data;
  asio::steady_timer done;  // cancelled when the write has ended
  asio::error_code ec;      // how it ended
  bool finished = false;
};

namespace {

constexpr const char* kTarget = "qz_device_sdk::utils::tcp_client";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Reads above this are worth a warning: the peer sends faster than the loop takes them.
constexpr std::size_t kLargeRead = 40000;

using Sender = broadcast::Sender<Chunk>;

// "Connection refused (os error 111)" for the system's errors; the error's own text otherwise.
std::string io_error_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

const char* error_kind(int code) {
  switch (code) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EPIPE: return "BrokenPipe";
    case ETIMEDOUT: return "TimedOut";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EINTR: return "Interrupted";
    default: return "Uncategorized";
  }
}

// Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }
std::string io_error_debug(const asio::error_code& ec) {
  if (ec.category() == asio::system_category())
    return fmt::format("Os {{ code: {}, kind: {}, message: {:?} }}", ec.value(), error_kind(ec.value()), ec.message());
  return fmt::format("Custom {{ kind: Other, error: {:?} }}", ec.message());
}

// 192.0.2.10:8080, ::1:8080 (before the connect) and [::1]:8080 (the socket address).
std::string host_port(const asio::ip::address& a, std::uint16_t port) { return fmt::format("{}:{}", a.to_string(), port); }
std::string socket_address(const asio::ip::address& a, std::uint16_t port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : host_port(a, port);
}

// Waits for the socket to become readable, then takes what is there in one non-waiting read. It
// takes no lock: the writer works on the same socket at the same time, so a peer that reads
// nothing while it sends still has every chunk read.
asio::awaitable<void> tcp_read_loop(std::shared_ptr<TcpClient::Slot> slot, std::shared_ptr<TcpClient::Connection> conn,
                                    std::shared_ptr<Sender> chunks, std::uint64_t connection) {
  std::vector<std::uint8_t> buf(kTcpReadBufferSize);
  for (;;) {
    auto [ec] = co_await conn->socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    std::size_t n = 0;
    if (!ec) n = conn->socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      QZ_WARN(kTarget, "Connection closed by peer.");
      break;
    }
    if (ec) {
      QZ_WARN(kTarget, "Failed to read: {}", io_error_debug(ec));
      break;
    }
    QZ_TRACE(kTarget, "tcp read {} bytes", n);
    if (n > kLargeRead) QZ_WARN(kTarget, "tcp read {} bytes", n);
    const std::span<const std::uint8_t> got(buf.data(), n);
    QZ_TRACE(kTarget, "Received data: {}", quoted(got));
    if (!chunks->send(Chunk(got.begin(), got.end()))) QZ_ERROR(kTarget, "Failed to send message: SendError({})", quoted(got));
  }
  // A later connect replaces this stream.
  if (slot->stream == conn) slot->reading = false;
  // Nothing more comes for this connection's feeder: it feeds what was read, then ends.
  if (const std::shared_ptr<TcpClient::Feeder>& feeder = slot->feeder; feeder && feeder->connection == connection) {
    feeder->closing = true;
    feeder->receiver.close_at_tail();
  }
}

void finish(TcpClient::Outgoing& out, asio::error_code ec) {
  out.ec = ec;
  out.finished = true;
  out.done.cancel();
}

// The connection's one writer: writes each queued send whole, in order, then ends until the next
// send. It is never cancelled, so a write it has begun is finished or fails; after a write that
// failed part-way the sending side is shut down, so that nothing follows the cut bytes.
asio::awaitable<void> tcp_write_loop(std::shared_ptr<TcpClient::Connection> conn) {
  while (!conn->queue.empty()) {
    const std::shared_ptr<TcpClient::Outgoing> out = conn->queue.front();
    conn->queue.pop_front();
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(out->data), kTuple);
    if (ec && n > 0) {
      asio::error_code ignored;
      conn->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    // The bytes are not needed any more, whoever still holds the entry.
    std::vector<std::uint8_t>().swap(out->data);
    finish(*out, ec);
  }
  conn->writing = false;
}

asio::awaitable<void> tcp_receive_loop(std::weak_ptr<TcpClient::Slot> slot, std::shared_ptr<TcpClient::Feeder> feeder) {
  QZ_DEBUG(kTarget, "Starting receive tcp data");
  for (;;) {
    broadcast::RecvResult<Chunk> item = co_await broadcast::next(feeder->receiver);
    if (auto* chunk = std::get_if<0>(&item)) {
      feeder->sink->receive(**chunk);
    } else if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
      QZ_ERROR(kTarget, "Error receiving tcp data: Lagged({})", lag->count);
    } else {
      break;
    }
  }
  if (auto shared = slot.lock(); shared && shared->feeder == feeder) shared->feeder.reset();
  // The sink's own consumers (a parser's message stream) handle what it was fed, then end.
  feeder->sink->finish();
}

// A new connection, or the one found, is read by the feeder attached for it.
void bind_feeder(TcpClient::Slot& slot) {
  if (slot.feeder && !slot.feeder->closing) slot.feeder->connection = slot.connection;
}

}  // namespace

std::optional<asio::ip::address> parse_ip_literal(const std::string& text) {
  asio::error_code ec;
  if (text.find_first_of("%[]") == std::string::npos && text.find(':') != std::string::npos) {
    asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  // inet_pton: four decimal parts, each 0..255 without leading zeros.
  asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

TcpClient::TcpClient(asio::ip::address address, std::uint16_t port, asio::any_io_executor executor)
    : address_(std::move(address)),
      port_(port),
      executor_(std::move(executor)),
      slot_(std::make_shared<Slot>(executor_)),
      chunks_(std::make_shared<Sender>(broadcast::open<Chunk>(TCP_CHANNEL_CAPACITY))) {}

ChunkReceiver TcpClient::subscribe() {
  QZ_INFO(kTarget, "tcp data stream subscribe");
  return chunks_->subscribe();
}

void TcpClient::attach_sink(std::unique_ptr<ByteSink> sink) {
  std::shared_ptr<Feeder>& current = slot_->feeder;
  ChunkReceiver receiver;
  if (current && !current->closing) {
    // The old feeder runs here too, so it is between chunks: the new one takes its place in the
    // channel and the part of a frame it holds. The old one then sees the end and goes.
    QZ_INFO(kTarget, "tcp data stream subscribe");
    receiver = current->receiver.take_over();
    const auto rest = current->sink->pending();
    if (!rest.empty()) sink->receive(rest);
  } else {
    // None, or one that only feeds the rest of an ended connection: the new one reads what comes
    // from now on.
    receiver = subscribe();
  }
  current = std::make_shared<Feeder>(std::move(receiver), std::move(sink));
  asio::co_spawn(executor_, tcp_receive_loop(slot_, current), asio::detached);
}

void TcpClient::enable_listening(std::uint64_t connection) {
  QZ_DEBUG(kTarget, "tcp enable_listening");
  asio::co_spawn(executor_, tcp_read_loop(slot_, slot_->stream, chunks_, connection), asio::detached);
}

asio::awaitable<Status> TcpClient::connect() {
  AsyncMutex::Guard guard = co_await slot_->mutex.scoped_lock();
  if (slot_->stream && slot_->reading) {
    QZ_WARN(kTarget, "Connection already exists.");
    bind_feeder(*slot_);
    co_return Status{};
  }
  QZ_INFO(kTarget, "Connecting to {:?}", host_port(address_, port_));
  const asio::ip::tcp::endpoint endpoint(address_, port_);
  asio::ip::tcp::socket socket(executor_);
  asio::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return Error(io_error_text(ec));
  std::tie(ec) = co_await socket.async_connect(endpoint, kTuple);
  if (ec) co_return Error(io_error_text(ec));
  QZ_DEBUG(kTarget, "Connection established");
  std::tie(ec) = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return Error(io_error_text(ec));
  QZ_DEBUG(kTarget, "TcpStream ready");
  // A stream whose read loop has ended (closed by the peer, a failed read) is replaced here, and
  // closed: a write still going on there ends with it.
  if (slot_->stream) slot_->stream->socket.close(ec);
  ec.clear();
  slot_->stream = std::make_shared<Connection>(std::move(socket));
  slot_->reading = true;
  ++slot_->connection;
  bind_feeder(*slot_);
  enable_listening(slot_->connection);
  QZ_DEBUG(kTarget, "TcpStream enabled");
  QZ_INFO(kTarget, "Connected to {}", socket_address(address_, port_));
  co_return Status{};
}

asio::awaitable<Status> TcpClient::send(std::uint32_t msg_id, std::vector<std::uint8_t> data) {
  std::shared_ptr<Connection> conn;
  {
    AsyncMutex::Guard guard = co_await slot_->mutex.scoped_lock();
    conn = slot_->stream;
  }
  if (!conn) co_return Error("No active connection");
  QZ_TRACE(kTarget, "Sending message with ID: {}", msg_id);
  if (data.empty()) co_return Status{};
  const auto out = std::make_shared<Outgoing>(std::move(data), executor_);
  conn->queue.push_back(out);
  if (!conn->writing) {
    conn->writing = true;
    asio::co_spawn(executor_, tcp_write_loop(conn), asio::detached);
  }
  // Cancelling the send ends this wait: its bytes are taken back unless the writer has begun them
  // (it has taken them off the queue).
  if (!out->finished) co_await out->done.async_wait(kTuple);
  if (!out->finished) {
    std::erase(conn->queue, out);
    co_return Error(io_error_text(asio::error::operation_aborted));
  }
  if (out->ec) co_return Error(io_error_text(out->ec));
  co_return Status{};
}

}  // namespace qz
