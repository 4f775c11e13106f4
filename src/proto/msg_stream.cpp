#include "proto/msg_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/broadcast_next.h"
#include "utils/log.h"
#include "uvo/data.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::proto::enums";

}  // namespace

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

asio::awaitable<void> message_stream_body(MessageParser parser) {
  MessageReceiver receiver = parser.subscribe();
  asio::co_spawn(co_await asio::this_coro::executor, message_stream_task(std::move(receiver)), asio::detached);
  co_return;
}

asio::awaitable<void> message_stream_task(MessageReceiver receiver) {
  for (;;) {
    StreamItem item = co_await next_item(receiver);
    if (std::holds_alternative<broadcast::Closed>(item)) co_return;
    if (const auto* lag = std::get_if<broadcast::Lagged>(&item)) {
      QZ_WARN(kTarget, "Message stream fell behind, {} messages lost", lag->count);
      continue;
    }
    const DeviceMessage& m = *std::get<0>(item);
    if (const UvoMessage* uvo = m.message.uvo())
      handle_uvo_message(m.device_id, *uvo);
    else
      QZ_DEBUG(kTarget, "Received message, device_id: {}, message: {}", m.device_id, debug_text(m.message));
  }
}

}  // namespace qz
