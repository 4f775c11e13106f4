// MsgType, MessageParser and MessageStream of the root module.
#include "python/py_msg_parser.h"

#include "python/registry.h"
#include "utils/runtime.h"

namespace qz::py {
namespace {

// Backs the Python MessageParser(device_id, msg_type) constructor: the device id string is moved
// into the parser that is built and returned by value.
MessageParser make_parser(std::string device_id, MsgType msg_type) { return MessageParser(std::move(device_id), msg_type); }

// Hands the parser a span over the Python bytes view without copying them first.
void receive_data(MessageParser& parser, BytesView data) { parser.receive_data(data.span()); }

// Takes the parser by value, so the coroutine owns its copy for its whole run and never reads the
// Python object after the start call.
Awaitable<void> run_message_stream(MessageParser copy) {
  co_await message_stream_body(std::move(copy));
  co_return Status{};
}

Awaitable<void> start_message_stream(const MessageParser& parser) { return start_message_stream_future(parser); }

// The shared_ptr keeps the subscription alive while awaiting; a failed next_json is passed on as
// the error instead of bytes.
Awaitable<Bytes> next_bytes(std::shared_ptr<MessageSubscription> subscription) {
  Result<std::string> json = co_await subscription->next_json();
  if (!json) co_return std::move(json).error();
  co_return Bytes{{json->begin(), json->end()}};
}

}  // namespace

// Cloning happens here, before the coroutine is created, so every start runs on its own snapshot
// of the parser's state.
Awaitable<void> start_message_stream_future(const MessageParser& parser) { return run_message_stream(parser.clone()); }

ClassSpec PyClass<MessageParser>::spec() {
  return ClassBuilder<MessageParser>("MessageParser")
      .constructor<&make_parser>({"device_id", "msg_type"})
      .method<&receive_data>("receive_data", {"data"})
      .method<&start_message_stream>("start_message_stream")
      .build();
}

ClassSpec PyClass<MessageStream>::spec() {
  return ClassBuilder<MessageStream>("MessageStream")
      .async_iterator<&next_bytes>()
      .build();
}

namespace reg {

// These rows only register; the order in the module comes from kRootRows.
void add_msg_type(PyObject* m) { add_class<MsgType>(m); }
void add_message_parser(PyObject* m) { add_class<MessageParser>(m); }
void add_message_stream(PyObject* m) { add_class<MessageStream>(m); }

}  // namespace reg
}  // namespace qz::py
