// The message-stream task: one consumer per start of a message stream, routing decoded kit
// messages into the sample buffers and the message-response callback.
#pragma once

#include <asio/awaitable.hpp>

#include "proto/msg_parser.h"

namespace qz {

// Waits for the next item of a subscription. Cancellation throws asio::system_error.
asio::awaitable<StreamItem> next_item(MessageReceiver& receiver);

// Subscribes on `parser` (a private copy of the caller's parser) and starts a detached
// message_stream_task with that subscription on the current executor. Messages published before
// this runs are not seen.
asio::awaitable<void> message_stream_body(MessageParser parser);

// Handles every item in order until every parser sharing the channel is gone and the rest has
// been handled.
asio::awaitable<void> message_stream_task(MessageReceiver receiver);

}  // namespace qz
