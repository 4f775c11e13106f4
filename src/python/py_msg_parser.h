// The Python classes of the device message protocol: MsgType, MessageParser, MessageStream. Every
// file that hands these to Python or takes them from it includes this, so that all of them build
// the same classes.
#pragma once

#include <memory>

#include "proto/msg_stream.h"
#include "python/binder/builder.h"
#include "python/binder/enum_class.h"

namespace qz::py {

// MsgType(value) takes exactly one unsigned byte: 256 raises OverflowError.
template <>
struct EnumCtorArg<MsgType> {
  using type = std::uint8_t;
};

// The Python MessageStream: an async iterator over one subscription of a parser.
struct MessageStream {
  std::shared_ptr<MessageSubscription> subscription;
};

QZ_DECLARE_PROCESS_BOUND_PY_CLASS(MessageParser);
QZ_DECLARE_PROCESS_BOUND_PY_CLASS(MessageStream);

// Starts the parser's message-stream task on a copy of it, replacing the one that runs; resolves
// to () once it has subscribed. Needs a running asyncio loop in the calling thread.
Awaitable<void> start_message_stream_future(const MessageParser& parser);

}  // namespace qz::py
