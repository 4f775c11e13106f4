// Test hooks of the transports: subscriptions to a parser's decoded messages and to a TCP client's
// chunks, which no operation of the module hands to Python, a hand line's worker kept busy, and the
// bridge runtime's worker count.
#include <chrono>
#include <thread>

#include <asio/post.hpp>

#include "python/binder/builder.h"
#include "python/py_msg_parser.h"
#include "python/py_tcp_client.h"
#include "python/registry.h"
#include "python/vorak/modbus_client.h"
#include "utils/runtime.h"

namespace qz::py::reg {
namespace {

// Every message the parser (or any copy of it) publishes from now on, as JSON bytes.
Ref message_stream(MutArg<MessageParser> parser) {
  auto subscription = std::make_shared<MessageSubscription>(bridge_runtime().executor(), parser->subscribe());
  return create_class_object(MessageStream{std::move(subscription)});
}

// Every chunk the client reads from now on.
Ref tcp_stream(const PyTcpClient& client) {
  auto subscription =
      std::make_shared<ChunkSubscription>(bridge_runtime().executor(), client.cell->client.subscribe());
  return create_class_object(PyTcpStream{std::move(subscription)});
}

// What a restart may leave behind: receivers of the parser's messages (its message-stream task
// and test subscriptions) and of the client's chunks (its feeder and test subscriptions).
std::size_t parser_subscribers(MutArg<MessageParser> parser) { return parser->subscribers(); }
std::size_t tcp_subscribers(const PyTcpClient& client) { return client.cell->client.chunk_subscribers(); }

// BRIDGE_RUNTIME's worker count, as on a board with that many cores: before its first use only
// (False once it is built), so in a fresh interpreter.
bool set_bridge_workers(std::uint32_t workers) { return qz::set_bridge_workers(workers); }

// Keeps the worker of the client's line busy for `ms`, as other work on that thread would: calls
// sent to the worker meanwhile wait to be started.
void stall_line_worker(const PyModbusClient& client, std::uint32_t ms) {
  asio::post(client.ctx->executor(), [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

}  // namespace

void add_transport_hooks(PyObject* testing) {
  add_function(testing, function_def<&stall_line_worker>("stall_line_worker", {"client", "ms"}));
  add_function(testing, function_def<&set_bridge_workers>("set_bridge_workers", {"workers"}));
  add_function(testing, function_def<&message_stream>("message_stream", {"parser"}));
  add_function(testing, function_def<&tcp_stream>("tcp_stream", {"client"}));
  add_function(testing, function_def<&parser_subscribers>("parser_subscribers", {"parser"}));
  add_function(testing, function_def<&tcp_subscribers>("tcp_subscribers", {"client"}));
}

}  // namespace qz::py::reg
