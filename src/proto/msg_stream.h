// The message-stream task: the one consumer of a parser's decoded messages (one per parser and its
// copies at any time), routing kit messages into the sample buffers and the message-response
// callback.
#pragma once

#include <memory>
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

// One started message-stream task, as its source sees it.
class MessageStreamRun {
 public:
  MessageStreamRun() = default;
  explicit MessageStreamRun(std::weak_ptr<MessageReceiver> receiver) : receiver_(std::move(receiver)) {}

  // The source is done: the task handles what was published so far, then ends. Nothing happens
  // when a later start has taken the task over.
  void finish() const;

 private:
  std::weak_ptr<MessageReceiver> receiver_;
};

// Starts the message-stream task of `parser`'s channel, detached, on `executor`. A parser and its
// copies have one task at any time: one already running hands over to the new one, which goes on
// from the first message the old one had not taken (none is handled twice or skipped). Without a
// running task the new one subscribes at once: it sees every message published after this call.
//
// Sample packets are buffered on `executor`, which may be the worker that reads the device: no
// thread switch per message. Whatever touches Python (the message-response callback, log records)
// runs on `python_executor` when one is given, the task waiting for it there, so a slow callback
// or a busy interpreter never holds up the device's reader; messages queue in the channel
// meanwhile.
MessageStreamRun start_message_stream_task(const MessageParser& parser, const asio::any_io_executor& executor,
                                           const asio::any_io_executor& python_executor = {});

// The operation behind MessageParser.start_message_stream: starts the task from `parser` (a
// private copy of the caller's) on the current executor.
asio::awaitable<void> message_stream_body(MessageParser parser);

}  // namespace qz
