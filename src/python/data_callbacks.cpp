// The root module's kit callback setters. The message-response callback receives every kit message
// that is not a sample packet; the EEG, IMU and impedance callbacks are kept but never called
// (samples go to the buffers of the `uvo` module).
#include "python/binder/builder.h"
#include "python/event_sink.h"
#include "python/registry.h"
#include "uvo/msg_resp_callback.h"

namespace qz::py {
namespace {

constexpr SinkReport kReport{"qz_device_sdk::python::msg_resp_callback", "Error calling callback: ", ErrorForm::debug};

void set_msg_resp(Ref func) { set_python_target(kit_slots().msg_resp, std::move(func), kReport); }
void set_eeg_data(Ref func) { set_python_target(kit_slots().eeg_data, std::move(func), kReport); }
void set_imu_data(Ref func) { set_python_target(kit_slots().imu_data, std::move(func), kReport); }
void set_imp_data(Ref func) { set_python_target(kit_slots().imp_data, std::move(func), kReport); }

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
