#include "modbus/rtu_client.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace qz::modbus {
namespace {

constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace

struct RtuClient::ReadEnd {
  enum class Kind : std::uint8_t { Frame, TimedOut, Failed } kind = Kind::TimedOut;
  asio::error_code ec;
  Reply reply;
};

std::string Outcome::debug_text() const {
  switch (kind) {
    case Kind::Reply: return "Reply";
    case Kind::Exception: return fmt::format("Exception({})", exception_name(exception));
    case Kind::Timeout: return "Timeout";
    case Kind::Transport: return fmt::format("Transport(\"{}\")", error);
  }
  return {};
}

RtuClient::RtuClient(asio::any_io_executor ex, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave)
    : strand_(asio::make_strand(ex)), line_(strand_), timer_(strand_), baud_(baud), slave_(slave) {
  line_.assign(fd.release());
}

RtuClient::~RtuClient() = default;

std::chrono::nanoseconds attempt_limit(const Request& request, std::uint32_t baud) noexcept {
  const std::size_t request_bytes =
      request.function == Function::WriteMultipleRegisters ? 9 + 2 * request.words.size() : 8;
  return kAttemptAllowance + serial::line_time(request_bytes + reply_length(request), baud);
}

asio::awaitable<Outcome> RtuClient::exchange(Request request, std::chrono::nanoseconds limit, bool first) {
  // Every step of an attempt runs on the strand, so the timer and the reads never race.
  co_return co_await asio::co_spawn(strand_, attempt(std::move(request), limit, first), asio::use_awaitable);
}

asio::awaitable<Outcome> RtuClient::attempt(Request request, std::chrono::nanoseconds limit, bool first) {
  Outcome out;
  if (!open_) {
    out.kind = Outcome::Kind::Transport;
    out.error = "serial port is closed";
    co_return out;
  }
  if (first && owed_ > 0) {
    co_await settle();
    co_await throw_if_cancelled();
  }
  serial::discard_input(line_.native_handle());
  have_ = 0;
  request.slave = slave_;
  std::vector<std::uint8_t> bytes = encode(request);
  last_ = std::move(request);
  last_limit_ = limit;
  // Owed from here on: a write cut short by the time limit or a cancellation may still reach the device.
  ++owed_;
  ReadEnd end = co_await timed(std::chrono::steady_clock::now() + limit, write_and_read(std::move(bytes), &last_));
  co_await throw_if_cancelled();
  switch (end.kind) {
    case ReadEnd::Kind::Frame:
      --owed_;
      have_ = 0;  // whatever followed the reply is noise
      if (end.reply.exception) {
        out.kind = Outcome::Kind::Exception;
        out.exception = *end.reply.exception;
      } else {
        out.kind = Outcome::Kind::Reply;
        out.words = std::move(end.reply.words);
      }
      break;
    case ReadEnd::Kind::TimedOut:
      out.kind = Outcome::Kind::Timeout;
      break;
    case ReadEnd::Kind::Failed:
      out.kind = Outcome::Kind::Transport;
      out.error = end.ec.message();
      break;
  }
  co_return out;
}

// Waits, at most one time limit, for the replies that abandoned attempts may still produce, so
// that none of them is taken for the reply to the next request.
asio::awaitable<void> RtuClient::settle() {
  const auto deadline = std::chrono::steady_clock::now() + last_limit_;
  while (owed_ > 0) {
    ReadEnd end = co_await timed(deadline, read_frame(&last_));
    if (end.kind != ReadEnd::Kind::Frame) break;
    --owed_;
  }
  co_await throw_if_cancelled();
  owed_ = 0;
}

asio::awaitable<RtuClient::ReadEnd> RtuClient::timed(std::chrono::steady_clock::time_point deadline,
                                                     asio::awaitable<ReadEnd> work) {
  using namespace asio::experimental::awaitable_operators;
  timer_.expires_at(deadline);
  auto r = co_await (std::move(work) || timer_.async_wait(kTok));
  if (r.index() == 1) co_return ReadEnd{};
  co_return std::get<0>(std::move(r));
}

asio::awaitable<RtuClient::ReadEnd> RtuClient::write_and_read(std::vector<std::uint8_t> bytes, const Request* expect) {
  auto [ec, n] = co_await asio::async_write(line_, asio::buffer(bytes), kTok);
  if (ec) co_return ReadEnd{ReadEnd::Kind::Failed, ec, {}};
  co_return co_await read_frame(expect);
}

asio::awaitable<RtuClient::ReadEnd> RtuClient::read_frame(const Request* expect) {
  for (;;) {
    if (have_ > 0) {
      Decoded d = decode_reply(*expect, std::span(buf_.data(), have_));
      if (d.reply) {
        drop(d.used);
        co_return ReadEnd{ReadEnd::Kind::Frame, {}, std::move(*d.reply)};
      }
      // Full of noise: keep only the tail that may still start a reply.
      if (have_ == buf_.size()) drop(have_ - kMaxFrameSize);
    }
    auto [ec, n] = co_await line_.async_read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_), kTok);
    if (ec) co_return ReadEnd{ReadEnd::Kind::Failed, ec, {}};
    have_ += n;
  }
}

void RtuClient::drop(std::size_t n) noexcept {
  n = std::min(n, have_);
  std::memmove(buf_.data(), buf_.data() + n, have_ - n);
  have_ -= n;
}

asio::awaitable<Status> RtuClient::close() {
  co_return co_await asio::co_spawn(strand_, do_close(), asio::use_awaitable);
}

asio::awaitable<Status> RtuClient::do_close() {
  if (!open_) co_return Status{};
  open_ = false;
  asio::error_code ec;
  line_.close(ec);
  if (ec) co_return Error(ec.message());
  co_return Status{};
}

}  // namespace qz::modbus
