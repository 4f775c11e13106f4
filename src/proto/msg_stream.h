// The message-stream task: one consumer per start of a message stream, routing decoded kit
// messages into the sample buffers and the message-response callback.
#pragma once

#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proto/msg_parser.h"
#include "utils/async_mutex.h"
#include "utils/result.h"

namespace qz {

// Waits for the next item of a subscription. Cancellation throws asio::system_error.
asio::awaitable<StreamItem> next_item(MessageReceiver& receiver);

// A subscription read as JSON text, by one waiting caller at a time in the order they asked: what
// a Python MessageStream iterates.
class MessageSubscription {
 public:
  MessageSubscription(asio::any_io_executor executor, MessageReceiver receiver)
      : mutex_(std::move(executor)), receiver_(std::move(receiver)) {}

  // The next message's JSON text ({"Uvo":{...}}). A lag is the error "Lagged(n)" and the next
  // call goes on with the oldest message still held; the end of the stream is the error "Stream
  // ended unexpectedly"; a message that cannot be written as JSON is its writer's error.
  asio::awaitable<Result<std::string>> next_json();

 private:
  AsyncMutex mutex_;
  MessageReceiver receiver_;
};

// Subscribes on `parser` (a private copy of the caller's parser) and starts a detached
// message_stream_task with that subscription on the current executor. Messages published before
// this runs are not seen.
asio::awaitable<void> message_stream_body(MessageParser parser);

// Handles every item in order until every parser sharing the channel is gone and the rest has
// been handled.
asio::awaitable<void> message_stream_task(MessageReceiver receiver);

}  // namespace qz
