// PyTcpClient and PyTcpStream: Python's side of the kit's TCP transport.
#include "python/py_tcp_client.h"

#include <fmt/ranges.h>

#include "proto/msg_stream.h"
#include "python/binder/builder.h"
#include "python/py_msg_parser.h"
#include "python/registry.h"
#include "utils/broadcast_next.h"
#include "utils/log.h"
#include "utils/quoted_bytes.h"
#include "utils/runtime.h"

namespace qz::py {
namespace {

constexpr const char* kTarget = "qz_device_sdk::python::py_tcp_client";

PyTcpClient make_client(CString addr, std::uint16_t port) {
  std::optional<asio::ip::address> address = parse_ip_literal(addr);
  if (!address) raise(PyExc_ValueError, "invalid IP address syntax");
  auto ex = bridge_runtime().executor();
  return PyTcpClient{std::make_shared<TcpClientCell>(std::move(*address), port, ex)};
}

// The parser's message stream subscribes before the feeder parses a chunk, and the feeder is
// attached before the connect, so no message of the new connection escapes them. Both replace
// what an earlier start left running, and both end with the connection's read loop: a restart
// never adds a copy of a frame.
Awaitable<void> start_body(std::shared_ptr<TcpClientCell> cell, MessageParser parser) {
  AsyncMutex::Guard guard = co_await cell->lock.scoped_lock();
  MessageStreamRun stream = start_message_stream_task(parser, cell->client.executor());
  cell->client.attach_sink(parser_sink(std::move(parser), std::move(stream)));
  Status connected = co_await cell->client.connect();
  if (!connected) co_return Error("Failed to connect to TCP server: " + connected.error().message);
  co_return Status{};
}

Awaitable<std::uint32_t> send_body(std::shared_ptr<TcpClientCell> cell, std::uint32_t msg_id,
                                   std::vector<std::uint8_t> data) {
  AsyncMutex::Guard guard = co_await cell->lock.scoped_lock();
  Status sent = co_await cell->client.send(msg_id, std::move(data));
  if (!sent) co_return Error("Failed to send command to TCP server: " + sent.error().message);
  co_return msg_id;
}

Pinned<void> start_data_stream(const PyTcpClient& self, MutArg<MessageParser> py_parser) {
  return {self.cell->client.executor(), start_body(self.cell, py_parser->clone())};
}

Pinned<std::uint32_t> send_command(const PyTcpClient& self, std::uint32_t msg_id, BytesView data) {
  return {self.cell->client.executor(),
          send_body(self.cell, msg_id, std::vector<std::uint8_t>(data.data, data.data + data.size))};
}

Awaitable<Bytes> next_chunk_bytes(std::shared_ptr<ChunkSubscription> subscription) {
  AsyncMutex::Guard guard = co_await subscription->mutex.scoped_lock();
  broadcast::RecvResult<Chunk> item = co_await broadcast::next(subscription->receiver);
  auto* chunk = std::get_if<0>(&item);
  if (!chunk) co_return Error("Stream ended unexpectedly");
  QZ_DEBUG(kTarget, "Received data: {}", quoted(**chunk));
  co_return Bytes{**chunk};
}

}  // namespace

ClassSpec PyClass<PyTcpClient>::spec() {
  return ClassBuilder<PyTcpClient>("PyTcpClient")
      .constructor<&make_client>({"addr", "port"})
      .method<&start_data_stream>("start_data_stream", {"py_parser"})
      .method<&send_command>("send_command", {"msg_id", "data"})
      .build();
}

ClassSpec PyClass<PyTcpStream>::spec() {
  return ClassBuilder<PyTcpStream>("PyTcpStream")
      .async_iterator<&next_chunk_bytes>()
      .build();
}

namespace reg {
void add_py_tcp_client(PyObject* m) { add_class<PyTcpClient>(m); }
void add_py_tcp_stream(PyObject* m) { add_class<PyTcpStream>(m); }
}  // namespace reg

}  // namespace qz::py
