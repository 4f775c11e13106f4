#include "callback/msg_resp_callback.h"

#include <mutex>

#include "utils/fork.h"

namespace qz {
namespace {

struct Slot {
  Slot() { fork::hold_across(mutex); }
  std::mutex mutex;
  std::shared_ptr<const MsgRespCallback> callback;
};

// Never destroyed: the callback may hold a Python object, which must not be released after the
// interpreter is gone.
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

std::shared_ptr<const MsgRespCallback> current() {
  std::lock_guard lk(slot().mutex);
  return slot().callback;
}

}  // namespace

void set_msg_resp_callback(std::shared_ptr<const MsgRespCallback> callback) {
  std::shared_ptr<const MsgRespCallback> old;  // released outside the lock
  std::lock_guard lk(slot().mutex);
  old = std::exchange(slot().callback, std::move(callback));
}

void run_msg_resp_callback(const std::string& device_id, const UvoMessage& message) {
  if (!current()) return;
  std::string json;
  json.reserve(128);
  if (!to_json(message, json)) json.clear();
  if (auto callback = current()) (*callback)(device_id, json);
}

}  // namespace qz
