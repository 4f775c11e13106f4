#include "proto/msg_stream.h"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/broadcast_next.h"
#include "utils/log.h"

namespace qz {
namespace {

// Handles every item in order until the channel ends (every parser sharing it is gone and the
// rest was handled), a later start takes over, or the source finished.
asio::awaitable<void> message_stream_task(std::shared_ptr<MessageReceiver> receiver,
                                          std::shared_ptr<MessageStreamSlot> slot,
                                          std::shared_ptr<KitChannel> channel, std::string device_id);

std::atomic<const KitMessageSink*> kit_sink{nullptr};

// What a message the kit's sink did not take gets: a kit message the sink's delivery, a hand
// message its Debug record.
void deliver(const DeviceMessage& m, const KitMessageSink* kit, KitChannel* channel) {
  if (const UvoMessage* uvo = m.message.uvo()) {
    if (kit && channel) kit->deliver(*channel, *uvo);
  } else {
    QZ_DEBUG(kMessageTarget, "Received message, device_id: {}, message: {}", m.device_id, debug_text(m.message));
  }
}

// A parser copy as a transport's byte sink.
class ParserSink final : public ByteSink {
 public:
  ParserSink(MessageParser parser, MessageStreamRun stream)
      : parser_(std::move(parser)), stream_(std::move(stream)), piece_(fitting_chunk(parser_.reader().layout())) {}
  // A read larger than a piece could meet the unfinished part of a large frame and overflow the
  // parser's buffer, losing both; piece by piece every valid frame completes.
  void receive(std::span<const std::uint8_t> bytes) override {
    for (; bytes.size() > piece_; bytes = bytes.subspan(piece_)) parser_.receive_data(bytes.first(piece_));
    parser_.receive_data(bytes);
  }
  std::span<const std::uint8_t> pending() const override { return parser_.reader().buffered(); }
  // The parser's message stream handles what was published, then ends (unless a later start took
  // it over).
  void finish() override { stream_.finish(); }

 private:
  MessageParser parser_;
  MessageStreamRun stream_;
  std::size_t piece_;
};

}  // namespace

void set_kit_message_sink(const KitMessageSink* sink) { kit_sink.store(sink, std::memory_order_release); }

std::unique_ptr<ByteSink> parser_sink(MessageParser parser, MessageStreamRun stream) {
  return std::make_unique<ParserSink>(std::move(parser), std::move(stream));
}

asio::awaitable<StreamItem> next_item(MessageReceiver& receiver) { return broadcast::next(receiver); }

asio::awaitable<Result<std::string>> MessageSubscription::next_json() {
  AsyncMutex::Guard guard = co_await mutex_.scoped_lock();
  StreamItem item = co_await next_item(receiver_);
  if (const auto* lag = std::get_if<broadcast::Lagged>(&item)) co_return Error(fmt::format("Lagged({})", lag->count));
  if (std::holds_alternative<broadcast::Closed>(item)) co_return Error("Stream ended unexpectedly");
  std::string json;
  json.reserve(128);
  if (auto status = to_json(std::get<0>(item)->message, json); !status) co_return Error(status.error().message);
  co_return json;
}

void MessageStreamRun::finish() const {
  if (auto receiver = receiver_.lock()) receiver->close_at_tail();
}

MessageStreamRun start_message_stream_task(const MessageParser& parser, const asio::any_io_executor& executor) {
  const std::shared_ptr<MessageStreamSlot>& slot = parser.stream_slot();
  std::shared_ptr<MessageReceiver> receiver;
  std::shared_ptr<KitChannel> channel;
  {
    std::lock_guard lk(slot->mutex);
    receiver = std::make_shared<MessageReceiver>(slot->running ? slot->running->take_over() : parser.subscribe());
    slot->running = receiver;
    if (!slot->kit)
      if (const KitMessageSink* kit = kit_sink.load(std::memory_order_acquire)) slot->kit = kit->open(parser.device_id());
    channel = slot->kit;
  }
  asio::co_spawn(executor, message_stream_task(receiver, slot, std::move(channel), parser.device_id()),
                 asio::detached);
  return MessageStreamRun(receiver);
}

asio::awaitable<void> message_stream_body(MessageParser parser) {
  start_message_stream_task(parser, co_await asio::this_coro::executor);
  co_return;
}

namespace {

asio::awaitable<void> message_stream_task(std::shared_ptr<MessageReceiver> receiver,
                                          std::shared_ptr<MessageStreamSlot> slot,
                                          std::shared_ptr<KitChannel> channel, std::string device_id) {
  for (;;) {
    StreamItem item = co_await next_item(*receiver);
    if (std::holds_alternative<broadcast::Closed>(item)) break;
    if (const auto* lag = std::get_if<broadcast::Lagged>(&item)) {
      QZ_WARN(kMessageTarget, "Message stream fell behind, {} messages lost, device_id: {}", lag->count, device_id);
      continue;
    }
    const std::shared_ptr<const DeviceMessage>& shared = std::get<0>(item);
    const KitMessageSink* kit = kit_sink.load(std::memory_order_acquire);
    if (kit && kit->take(shared)) continue;
    deliver(*shared, kit, channel.get());
  }
  std::lock_guard lk(slot->mutex);
  if (slot->running == receiver) slot->running.reset();
}

}  // namespace

}  // namespace qz
