#include "uvo/msg_resp_callback.h"

#include "utils/log.h"

namespace qz {

KitSlots& kit_slots() {
  static auto* s = new KitSlots();  // never destroyed (see callback::ProcessWide)
  return *s;
}

KitChannel::KitChannel(const std::string& id)
    : device_id(std::make_shared<const std::string>(id)),
      lane(callback::Lane::make(
          kWaitingForPythonBudget,
          [id](std::uint64_t dropped) {
            QZ_WARN(kMessageTarget, "Message-response callback fell behind, {} messages dropped, device_id: {}", dropped,
                    id);
          },
          kChannelSlots)) {}

void run_msg_resp_callback(KitChannel& channel, const UvoMessage& message) {
  if (!kit_slots().msg_resp.has()) return;
  // Written into storage this thread keeps and copied out at its size: what waits for the callback
  // costs the text, not the room it grew in.
  thread_local std::string rendered;
  rendered.clear();
  if (!to_json(message, rendered)) rendered.clear();
  std::string json(rendered);
  const std::size_t bytes = json.size();
  callback::post_emit(*channel.lane, kit_slots().msg_resp, bytes, channel.device_id, std::move(json));
}

}  // namespace qz
