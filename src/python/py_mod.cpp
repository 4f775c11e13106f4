// The module entry point and the bodies of the root and child modules.
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "python/binder/builder.h"
#include "python/log_bridge.h"
#include "python/log_level.h"
#include "python/registry.h"
#include "utils/log.h"
#include "utils/version.h"

namespace qz::py {

namespace reg {

void add_log_level(PyObject* m) { add_class<LogLevel>(m); }

namespace {
constexpr const char* kTarget = "qz_device_sdk::python::py_mod";

std::string get_bytes() {
  QZ_INFO(kTarget, "data len: {}", 108);
  return "hello_python";
}
}  // namespace

void add_get_bytes(PyObject* m) { add_function(m, function_def<&get_bytes>("get_bytes")); }

}  // namespace reg

namespace {

constexpr const char* kTarget = "qz_device_sdk::python::py_mod";

using Rows = std::initializer_list<reg::AddFn>;

// Registration order of each module: its classes, then its functions.
const Rows kRootRows = {
    reg::add_log_level,
    reg::add_msg_type,
    reg::add_noise_types,
    reg::add_downsampling_operations,
    reg::add_message_parser,
    reg::add_message_stream,
    reg::add_py_tcp_client,
    reg::add_py_tcp_stream,
    reg::add_py_serial_stream,
    reg::add_low_pass_filter,
    reg::add_high_pass_filter,
    reg::add_band_pass_filter,
    reg::add_band_stop_filter,
    reg::add_get_bytes,
    reg::add_available_usb_ports,
    reg::add_callback_setters,
};
const Rows kBleRows = {
    reg::add_central_adapter_state,
    reg::add_connection_state,
    reg::add_ble_functions,
};
const Rows kUvoRows = {
    reg::add_sampling_rate,
    reg::add_afe_sample_rate,
    reg::add_uvo_imu_sample_rate,
    reg::add_mag_sample_rate,
    reg::add_ctrl_box_port,
    reg::add_py_uvo_device,
    reg::add_uvo_functions,
};
const Rows kVorakRows = {
    reg::add_vorak_firmware_type,
    reg::add_baudrate,
    reg::add_baudrate_can,
    reg::add_vorak_error,
    reg::add_sku_type,
    reg::add_finger_id,
    reg::add_finger_unit_mode,
    reg::add_motor_state,
    reg::add_led_mode,
    reg::add_led_color,
    reg::add_force_level,
    reg::add_press_state,
    reg::add_action_sequence_id,
    reg::add_action_cmd,
    reg::add_action_status,
    reg::add_dfu_state,
    reg::add_register_address_v1,
    reg::add_register_address_v2,
    reg::add_modbus_client,
    reg::add_serial_port_cfg,
    reg::add_device_info,
    reg::add_motor_status_data,
    reg::add_touch_sensor_status,
    reg::add_touch_raw_data,
    reg::add_led_info,
    reg::add_button_press_event,
    reg::add_action_sequence_item,
    reg::add_action_sequence,
    reg::add_turbo_config,
    reg::add_init_config,
    reg::add_modbus_open,
    reg::add_modbus_close,
    reg::add_list_available_ports,
};

struct Child {
  const char* name;
  const char* trace;
  const Rows* rows;
};
const Child kChildren[] = {
    {"ble", "Registering child module BLE", &kBleRows},
    {"uvo", "Registering child module uvo", &kUvoRows},
    {"armband", "Registering child module armband", nullptr},
    {"vorak", "Registering child module vorak", &kVorakRows},
};

void init_root_module(PyObject* root) {
  install_log_bridge();
  QZ_INFO(kTarget, "qz_device_sdk version: {}", QZ_VERSION);
  install_exit_hook();
  for (reg::AddFn add : kRootRows) add(root);
  for (const Child& child : kChildren) {
    QZ_TRACE(kTarget, "{}", child.trace);
    Ref module = owned(PyModule_New(child.name));
    if (child.rows)
      for (reg::AddFn add : *child.rows) add(module.get());
    add_to_module(root, child.name, module.get());
  }
#ifdef QZ_TEST_HOOKS
  reg::add_test_hooks(root);
#endif
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "qz_device_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyObject* g_module = nullptr;  // set once, by the first successful initialisation

}  // namespace
}  // namespace qz::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qz_device_sdk() {
  using namespace qz::py;
  // The module's state is the process's and its threads call into the main interpreter: refuse a
  // subinterpreter's import before anything runs, so that nothing is left behind for the main one.
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (interpreter != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "qz_device_sdk cannot be imported in a subinterpreter: import it in the main interpreter");
    return nullptr;
  }
  // From 3.13 a subinterpreter's import first runs this under a new thread state of the main
  // interpreter, which has no Python frame (the main interpreter's own import runs in importlib's
  // frames); CPython then refuses the import itself (an isolated subinterpreter) or runs this again
  // in the subinterpreter, refused above. An error here crashes 3.13.0 for an isolated one: give an
  // empty module, which initialises nothing, so the main interpreter's import still can.
  if (!PyEval_GetFrame()) return PyModule_Create(&kModuleDef);
  if (g_module) {
    PyErr_SetString(PyExc_ImportError, "qz_device_sdk may only be initialized once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&kModuleDef);
  if (!module) return nullptr;
  const bool ok = guarded(
      [&] {
        init_root_module(module);
        return true;
      },
      false);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}

// For native callers of the library: frees a string the library allocated with malloc.
extern "C" __attribute__((visibility("default"))) void free_string(char* text) {
  if (!text) return;
  text[0] = '\0';
  std::free(text);
}
