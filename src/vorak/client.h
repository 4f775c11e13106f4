// The hand methods that are not register rows (those are in vorak/motion), one row each: the
// operation, the phrase its failure is reported with, and the most requests it sends. Each row is
// named as its Python method; calling it runs the operation in the client's frame (vorak/method).
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/enums.h"
#include "utils/result.h"
#include "vorak/action_sequence.h"
#include "vorak/api.h"
#include "vorak/device_ota.h"
#include "vorak/factory.h"
#include "vorak/method.h"
#include "vorak/motion.h"
#include "vorak/touch.h"

namespace qz::vorak::client {

// clang-format off
inline constexpr Method get_device_info{&vorak::get_device_info, "Error getting device info: ", 3};
inline constexpr Method get_device_sn{&vorak::get_device_sn, "Error getting device sn: ", 1};
inline constexpr Method get_device_fw_version{&vorak::get_device_fw_version, "Error getting device fw version: ", 1};
inline constexpr Method get_sku_type{&vorak::get_sku_type, "Error getting sku type: ", 1};
inline constexpr Method get_serialport_cfg{&vorak::get_serialport_cfg, "Error getting serialport cfg: ", 2};
inline constexpr Method get_serialport_baudrate{&vorak::get_serialport_baudrate,
    "Error getting serialport baudrate: ", 1};
inline constexpr Method get_voltage{&vorak::get_voltage, "Error getting voltage level: ", 1};
inline constexpr Method reboot{&vorak::reboot, "Error rebooting: ", 1};
// The setting is written, then the hand is told to restart.
inline constexpr Method set_serialport_baudrate{&vorak::set_serialport_baudrate,
    "Error setting serialport baudrate: ", 2};
inline constexpr Method set_slave_id{&vorak::set_slave_id, "Error setting serialport device id: ", 2};
inline constexpr Method factory_set_sku_type{&vorak::factory_set_sku_type, "Error setting sku type: ", 1};
inline constexpr Method factory_set_device_sn{&vorak::factory_set_device_sn, "Error setting sn: ", 1};

// Touch sensors: flags are reset or calibrated one request per sensor.
inline constexpr Method get_touch_sensor_enabled{&vorak::get_touch_sensor_enabled,
    "Error getting touch sensor enabled: ", 1};
inline constexpr Method get_touch_sensor_fw_versions{&vorak::get_touch_sensor_fw_versions,
    "Error getting touch sensor fw versions: ", 1};
inline constexpr Method get_touch_sensor_raw_data{&vorak::vorak_get_touch_sensor_raw_data,
    "Error getting touch sensor raw data: ", 1};
inline constexpr Method get_touch_sensor_status{&vorak::get_touch_sensor_status,
    "Error getting touch sensor status: ", 1};
inline constexpr Method touch_sensor_setup{&vorak::touch_sensor_setup, "Error setup touch sensor: ", 1};
inline constexpr Method touch_sensor_reset{&vorak::touch_sensor_reset, "Error resetting touch sensor: ", 5};
inline constexpr Method touch_sensor_calibrate{&vorak::touch_sensor_calibrate,
    "Error calibrating touch sensor: ", 5};

// Stored gestures: a read or a transfer passes as many rows as the slot holds.
inline constexpr Method get_action_sequence{&vorak::get_action_sequence, "Error getting action sequence item: ",
    kAnyRequests};
inline constexpr Method run_action_sequence{&vorak::run_action_sequence, "Error running action sequence: ", 1};
inline constexpr Method transfer_action_sequence{&vorak::transfer_action_sequence,
    "Error transferring action sequence: ", kAnyRequests};

// Factory tables.
inline constexpr Method factory_set_key{&vorak::factory_set_key, "Error setting key: ", 1};
inline constexpr Method factory_set_stall_currents{&vorak::factory_set_stall_currents,
    "Error setting finger currents: ", 1};
inline constexpr Method factory_set_finger_pwms{&vorak::factory_set_finger_pwms, "Error setting finger pwms: ", 1};
inline constexpr Method factory_get_finger_pwms{&vorak::factory_get_finger_pwms, "Error getting finger pwms: ", 1};
inline constexpr Method factory_get_stall_currents{&motion::factory_get_stall_currents,
    "Error getting stall currents: ", 1};

// Motion with arithmetic of its own.
inline constexpr Method get_motor_status{&motion::get_motor_status, "Error getting finger status: ", 1};
// None on V2 firmware, where the level is always Normal.
inline constexpr Method get_force_level{&motion::get_force_level, "Error getting force level: ", 1};
inline constexpr Method set_force_level{&motion::set_force_level, "Error setting force level: ", 1};
inline constexpr Method get_led_info{&motion::get_led_info, "Error getting led info: ", 1};
inline constexpr Method set_led_info{&motion::set_led_info, "Error setting led info: ", 1};
inline constexpr Method get_button_event{&motion::get_button_event, "Error getting button event: ", 1};
// The flag is written, then the hand is told to restart.
inline constexpr Method set_position_auto_calibration{&motion::set_position_auto_calibration,
    "Error setting position auto calibration: ", 2};
inline constexpr Method set_finger_position{&motion::set_finger_position, "Error setting finger position: ", 1};
inline constexpr Method set_finger_positions{&motion::set_finger_positions, "Error setting finger positions: ", 1};
inline constexpr Method set_finger_positions_and_durations{&motion::set_finger_positions_and_durations,
    "Error setting finger positions and durations: ", 1};
inline constexpr Method set_finger_positions_and_speeds{&motion::set_finger_positions_and_speeds,
    "Error setting finger positions and speeds: ", 1};
inline constexpr Method get_finger_unit_mode{&motion::get_finger_unit_mode, "Error getting finger unit mode: ", 1};
inline constexpr Method set_finger_unit_mode{&motion::set_finger_unit_mode, "Error setting finger unit mode: ", 1};

// The firmware update, holding the line from its turn until the transfer has ended (or the update
// failed before it started).
inline constexpr Method start_dfu{&vorak::start_dfu, "Error starting DFU: ", kAnyRequests};
// clang-format on

// The bits per second of a baud-rate code: 115200, 57600, 19200, 460800.
std::uint32_t baud_of(Baudrate code) noexcept;

// The constructor's open, on the calling thread: "Failed to open Modbus context: " and the
// failure's text on error.
Result<CtxHandle> open_client(std::string port_name, std::uint32_t baud, std::uint8_t slave);
// modbus_open's operation: as open_client at the code's rate, with an Error record on failure.
asio::awaitable<Result<CtxHandle>> modbus_open(std::string port_name, Baudrate baudrate, std::uint8_t slave);
// modbus_close's operation: waits for the client's running operation, then closes its line.
asio::awaitable<Status> modbus_close(CtxHandle ctx);

}  // namespace qz::vorak::client
