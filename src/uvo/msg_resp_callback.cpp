#include "uvo/msg_resp_callback.h"

namespace qz {

KitSlots& kit_slots() {
  static auto* s = new KitSlots();  // never destroyed (see callback::ProcessWide)
  return *s;
}

void run_msg_resp_callback(callback::Lane& lane, const std::string& device_id, const UvoMessage& message) {
  if (!kit_slots().msg_resp.has()) return;
  std::string json;
  json.reserve(128);
  if (!to_json(message, json)) json.clear();
  const std::size_t bytes = device_id.size() + json.capacity();
  callback::post_emit(lane, kit_slots().msg_resp, bytes, device_id, std::move(json));
}

}  // namespace qz
