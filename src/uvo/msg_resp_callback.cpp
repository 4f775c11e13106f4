#include "uvo/msg_resp_callback.h"

namespace qz {

KitSlots& kit_slots() {
  static auto* s = new KitSlots();  // never destroyed (see callback::ProcessWide)
  return *s;
}

void run_msg_resp_callback(const std::string& device_id, const UvoMessage& message) {
  auto& slot = kit_slots().msg_resp;
  if (!slot.has()) return;
  std::string json;
  json.reserve(128);
  if (!to_json(message, json)) json.clear();
  slot.emit(device_id, json);
}

}  // namespace qz
