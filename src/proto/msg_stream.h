// The message-stream task: the one consumer of a parser's decoded messages (one per parser and its
// copies at any time), handing kit messages to the sink the kit's layer registered (sample buffers,
// message-response callback) and logging hand messages.
#pragma once

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proto/msg_parser.h"
#include "utils/async_mutex.h"
#include "utils/byte_sink.h"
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

// Where message streams send kit messages. The kit's layer registers it (uvo::route_kit_messages)
// before any stream starts; without it kit messages go nowhere.
struct KitMessageSink {
  // On the stream's executor, for every message in order: true when it took the message (the
  // sample packets it carries were buffered), which then goes nowhere else. Touches no Python.
  bool (*take)(const std::shared_ptr<const DeviceMessage>& message);
  // What the sink keeps for the channel of the parser named `device_id`: made at the channel's
  // first start, shared by its later message streams.
  std::shared_ptr<KitChannel> (*open)(const std::string& device_id);
  // A kit message not taken, on the stream's executor: writes its records there and hands on what
  // Python is to get of it, never waiting for Python itself.
  void (*deliver)(KitChannel& channel, const UvoMessage& message);
};
// `sink` must outlive every stream.
void set_kit_message_sink(const KitMessageSink* sink);

// Starts the message-stream task of `parser`'s channel, detached, on `executor`. A parser and its
// copies have one task at any time: one already running hands over to the new one, which goes on
// from the first message the old one had not taken (none is handled twice or skipped). Without a
// running task the new one subscribes at once: it sees every message published after this call.
//
// Everything is handled on `executor`, which may be the worker that reads the device: sample
// packets are buffered and records written there, with no thread switch per message. What is for
// Python is the kit's sink's to hand on (uvo/data.h: into the channel's lane), so a slow callback
// or a busy interpreter never holds up the stream, its samples or the device's reader.
MessageStreamRun start_message_stream_task(const MessageParser& parser, const asio::any_io_executor& executor);

// A transport's byte sink feeding a parser copy; `stream`, the message stream of that parser, is
// finished when the transport is done with the sink.
std::unique_ptr<ByteSink> parser_sink(MessageParser parser, MessageStreamRun stream = {});

// The operation behind MessageParser.start_message_stream: starts the task from `parser` (a
// private copy of the caller's) on the current executor.
asio::awaitable<void> message_stream_body(MessageParser parser);

}  // namespace qz
