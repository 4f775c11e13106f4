// What each module body adds, in registration order. Every row is defined by the bindings of the
// subsystem that owns it; the tables that order them are in py_mod.cpp.
#pragma once

#include <Python.h>

namespace qz::py::reg {

using AddFn = void (*)(PyObject* module);

// qz_device_sdk: classes
void add_log_level(PyObject* m);
void add_msg_type(PyObject* m);
void add_noise_types(PyObject* m);
void add_downsampling_operations(PyObject* m);
void add_message_parser(PyObject* m);
void add_message_stream(PyObject* m);
void add_py_tcp_client(PyObject* m);
void add_py_tcp_stream(PyObject* m);
void add_py_serial_stream(PyObject* m);
void add_low_pass_filter(PyObject* m);
void add_high_pass_filter(PyObject* m);
void add_band_pass_filter(PyObject* m);
void add_band_stop_filter(PyObject* m);
// qz_device_sdk: functions
void add_get_bytes(PyObject* m);
void add_available_usb_ports(PyObject* m);
void add_callback_setters(PyObject* m);

// ble: classes
void add_central_adapter_state(PyObject* m);
void add_connection_state(PyObject* m);
// ble: functions
void add_ble_functions(PyObject* m);

// uvo: classes
void add_sampling_rate(PyObject* m);
void add_afe_sample_rate(PyObject* m);
void add_uvo_imu_sample_rate(PyObject* m);
void add_mag_sample_rate(PyObject* m);
void add_ctrl_box_port(PyObject* m);
void add_py_uvo_device(PyObject* m);
// uvo: functions
void add_uvo_functions(PyObject* m);

// vorak: classes
void add_vorak_firmware_type(PyObject* m);
void add_baudrate(PyObject* m);
void add_baudrate_can(PyObject* m);
void add_vorak_error(PyObject* m);
void add_sku_type(PyObject* m);
void add_finger_id(PyObject* m);
void add_finger_unit_mode(PyObject* m);
void add_motor_state(PyObject* m);
void add_led_mode(PyObject* m);
void add_led_color(PyObject* m);
void add_force_level(PyObject* m);
void add_press_state(PyObject* m);
void add_action_sequence_id(PyObject* m);
void add_action_cmd(PyObject* m);
void add_action_status(PyObject* m);
void add_dfu_state(PyObject* m);
void add_register_address_v1(PyObject* m);
void add_register_address_v2(PyObject* m);
void add_modbus_client(PyObject* m);
void add_serial_port_cfg(PyObject* m);
void add_device_info(PyObject* m);
void add_motor_status_data(PyObject* m);
void add_touch_sensor_status(PyObject* m);
void add_touch_raw_data(PyObject* m);
void add_led_info(PyObject* m);
void add_button_press_event(PyObject* m);
void add_action_sequence_item(PyObject* m);
void add_action_sequence(PyObject* m);
void add_turbo_config(PyObject* m);
// vorak: functions
void add_init_config(PyObject* m);
void add_modbus_open(PyObject* m);
void add_modbus_close(PyObject* m);
void add_list_available_ports(PyObject* m);

#ifdef QZ_TEST_HOOKS
// A `_testing` module with native hooks for the tests, set on the root module (not in `__all__`).
void add_test_hooks(PyObject* root);
// The hooks that make the values of classes Python code cannot construct, added to `_testing`.
void add_data_hooks(PyObject* testing);
// Emptying the message-response callback's slot and the sample buffers' drop counts, added to
// `_testing`.
void add_message_hooks(PyObject* testing);
// Subscriptions Python cannot otherwise obtain (MessageStream, PyTcpStream), added to `_testing`.
void add_transport_hooks(PyObject* testing);
// The firmware update's silence limit and a burst of its reports, added to `_testing`.
void add_dfu_hooks(PyObject* testing);
// The BLE central's time limits, added to `_testing`.
void add_ble_hooks(PyObject* testing);
#endif

}  // namespace qz::py::reg
