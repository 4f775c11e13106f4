// The root module's kit callback setters. The message-response callback receives every kit message
// that is not a sample packet; the EEG, IMU and impedance callbacks are kept but never called
// (samples go to the buffers of the `uvo` module).
#include <mutex>

#include "python/binder/builder.h"
#include "python/msg_resp_callback.h"
#include "python/registry.h"
#include "utils/fork.h"

namespace qz::py {
namespace {

// A slot that only keeps its object. Never destroyed: it may hold a Python object at exit.
struct KeptSlot {
  KeptSlot() { fork::hold_across(mutex); }
  std::mutex mutex;
  Ref func;

  // The old object is let go after the slot's lock, so its destructor never runs under it.
  void replace(Ref func_in) {
    Ref old;
    {
      std::lock_guard lk(mutex);
      old = std::exchange(func, std::move(func_in));
    }
  }
};

KeptSlot& eeg_slot() {
  static auto* s = new KeptSlot();  // EEG_DATA_CALLBACK
  return *s;
}
KeptSlot& imu_slot() {
  static auto* s = new KeptSlot();  // IMU_DATA_CALLBACK
  return *s;
}
KeptSlot& imp_slot() {
  static auto* s = new KeptSlot();  // IMP_DATA_CALLBACK
  return *s;
}

void set_msg_resp(Ref func) { set_msg_resp_callback(python_msg_resp_callback(std::move(func))); }
void set_eeg_data(Ref func) { eeg_slot().replace(std::move(func)); }
void set_imu_data(Ref func) { imu_slot().replace(std::move(func)); }
void set_imp_data(Ref func) { imp_slot().replace(std::move(func)); }

}  // namespace

namespace reg {

void add_callback_setters(PyObject* m) {
  add_function(m, function_def<&set_msg_resp>("set_msg_resp_callback", {"func"}));
  add_function(m, function_def<&set_eeg_data>("set_eeg_data_callback", {"func"}));
  add_function(m, function_def<&set_imu_data>("set_imu_data_callback", {"func"}));
  add_function(m, function_def<&set_imp_data>("set_imp_data_callback", {"func"}));
}

}  // namespace reg
}  // namespace qz::py
