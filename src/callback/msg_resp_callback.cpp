/*
 * Holds four process-wide slots that are never destroyed, and forwards each kit message to the
 * message-response slot as JSON, rendering nothing when no callback listens.
 */
#include "callback/msg_resp_callback.h"

namespace qz {

// Never destroyed (see callback::ProcessWide).
MsgRespSlot& msg_resp_slot() {
  static auto* s = new MsgRespSlot(callback::kProcessWide);
  return *s;
}
KeptSlot& eeg_data_slot() {
  static auto* s = new KeptSlot(callback::kProcessWide);
  return *s;
}
KeptSlot& imu_data_slot() {
  static auto* s = new KeptSlot(callback::kProcessWide);
  return *s;
}
KeptSlot& imp_data_slot() {
  static auto* s = new KeptSlot(callback::kProcessWide);
  return *s;
}

void run_msg_resp_callback(const std::string& device_id, const UvoMessage& message) {
  if (!msg_resp_slot().has()) return;
  std::string json;
  json.reserve(128);
  // A failed render is sent as the empty text, so the callback never sees whatever to_json left
  // behind.
  if (!to_json(message, json)) json.clear();
  msg_resp_slot().emit(device_id, json);
}

}  // namespace qz
