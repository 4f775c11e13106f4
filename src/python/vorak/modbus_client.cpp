// The methods of PyModbusClient: each converts its arguments, takes a new reference to the
// client's context and hands the hand operation of the same name to the asyncio bridge.
#include "python/vorak/modbus_client.h"

#include <algorithm>

#include "python/binder/builder.h"
#include "python/registry.h"
#include "python/vorak/dfu_callbacks.h"
#include "python/vorak/line_call.h"
#include "python/vorak/types.h"
#include "utils/log.h"
#include "vorak/client.h"
#include "vorak/motion.h"

namespace qz::py {
namespace {

namespace op = vorak::client;
namespace mo = vorak::motion;

// A method from an operation of the frame: self gives the context, the rest passes through. An
// operation of one request runs on the caller's event loop when the client's line is idle (`one`);
// every other one on the worker that serves the line (`method`).
template <auto Op, bool One>
struct Method;
template <class T, class... A, asio::awaitable<T> (*Op)(modbus::CtxHandle, std::uint8_t, A...), bool One>
struct Method<Op, One> {
  static LineCall<typename T::value_type> call(const PyModbusClient& self, std::uint8_t slave_id, A... args) {
    return {self.ctx, Op(self.ctx, slave_id, std::move(args)...), One};
  }
};
template <auto Op>
constexpr auto method = &Method<Op, false>::call;
template <auto Op>
constexpr auto one = &Method<Op, true>::call;

// The constructor opens the port on the calling thread: nothing waits for a worker while this
// thread holds the interpreter lock.
PyModbusClient open_client(CString port_name, std::uint32_t baudrate, std::uint8_t slave_id) {
  auto ctx = op::open_client(std::move(port_name), baudrate, slave_id);
  if (!ctx) raise(PyExc_RuntimeError, ctx.error().message);
  return PyModbusClient{std::move(*ctx)};
}

template <auto Op, const std::string_view& Phrase>
constexpr auto framed = one<op::framed<Op, Phrase>>;
template <auto Op, const std::string_view& Phrase>
constexpr auto framed_many = method<op::framed<Op, Phrase>>;

// Positions paired with durations or speeds: lists of two lengths are refused at the call.
inline constexpr std::string_view kSpeedsLength = "Positions and speeds must have the same length";
inline constexpr std::string_view kDurationsLength = "Positions and durations must have the same length";
template <auto Op, const std::string_view& Phrase, const std::string_view& Mismatch>
LineCall<void> paired_lists(const PyModbusClient& self, std::uint8_t slave_id, std::vector<std::uint16_t> positions,
                          std::vector<std::uint16_t> second) {
  if (positions.size() != second.size()) {
    QZ_ERROR(op::kClientTarget, "{}", Mismatch);
    raise(PyExc_RuntimeError, std::string(Mismatch));
  }
  return framed<Op, Phrase>(self, slave_id, std::move(positions), std::move(second));
}

// Rows go to the hand as given; each must hold exactly the 20 words of one step.
std::vector<vorak::ActionRow> to_action_rows(std::vector<std::vector<std::uint16_t>> sequences) {
  std::vector<vorak::ActionRow> rows(sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    if (sequences[i].size() != vorak::kActionRowWords) {
      constexpr const char* kText = "Each sequence must have exactly 20 elements";
      QZ_ERROR(op::kClientTarget, "{}", kText);
      raise(PyExc_RuntimeError, kText);
    }
    std::copy(sequences[i].begin(), sequences[i].end(), rows[i].begin());
  }
  return rows;
}

LineCall<void> transfer_action_sequence(const PyModbusClient& self, std::uint8_t slave_id,
                                        vorak::ActionSequenceId action_id,
                                        std::vector<std::vector<std::uint16_t>> sequences) {
  auto rows = to_action_rows(std::move(sequences));
  return {self.ctx, op::transfer_action_sequence(self.ctx, slave_id, action_id, std::move(rows))};
}

// The callables are taken as they are: whatever they are, a failing call only costs an Error record.
// The update runs on the line's worker, in its turn among the client's calls. The path is opened as
// a C string: a NUL in it is refused at the call.
LineCall<void> start_dfu(const PyModbusClient& self, std::uint8_t slave_id, CString dfu_file_path,
                         std::uint64_t wait_secs, Ref dfu_state_cb, Ref dfu_progress_cb) {
  auto state_cb = dfu_state_callback(std::move(dfu_state_cb), slave_id);
  auto progress_cb = dfu_progress_callback(std::move(dfu_progress_cb), slave_id);
  return {self.ctx, op::start_dfu(self.ctx, slave_id, std::move(dfu_file_path), wait_secs, std::move(state_cb),
                                  std::move(progress_cb))};
}

}  // namespace

ClassSpec PyClass<PyModbusClient>::spec() {
  return ClassBuilder<PyModbusClient>("PyModbusClient")
      .constructor<&open_client>({"port_name", "baudrate", "slave_id"})
      .method<method<&op::get_device_info>>("get_device_info", {"slave_id"})
      .method<one<&op::get_device_sn>>("get_device_sn", {"slave_id"})
      .method<one<&op::get_device_fw_version>>("get_device_fw_version", {"slave_id"})
      .method<one<&op::get_touch_sensor_enabled>>("get_touch_sensor_enabled", {"slave_id"})
      .method<one<&op::get_touch_sensor_fw_versions>>("get_touch_sensor_fw_versions", {"slave_id"})
      .method<one<&op::get_sku_type>>("get_sku_type", {"slave_id"})
      .method<method<&op::get_serialport_cfg>>("get_serialport_cfg", {"slave_id"})
      .method<one<&op::get_serialport_baudrate>>("get_serialport_baudrate", {"slave_id"})
      .method<framed<&mo::get_force_level, mo::kGetForceLevel>>("get_force_level", {"slave_id"})
      .method<one<&op::get_voltage>>("get_voltage", {"slave_id"})
      .method<one<&mo::read_flag<mo::kGetAutoCalibrationEnabled>>>("get_auto_calibration_enabled", {"slave_id"})
      .method<one<&mo::read_flag<mo::kGetTurboModeEnabled>>>("get_turbo_mode_enabled", {"slave_id"})
      .method<one<&mo::read_turbo_config<mo::kGetTurboConfig>>>("get_turbo_config", {"slave_id"})
      .method<framed<&mo::get_led_info, mo::kGetLedInfo>>("get_led_info", {"slave_id"})
      .method<framed<&mo::get_button_event, mo::kGetButtonEvent>>("get_button_event", {"slave_id"})
      .method<one<&mo::read_words<mo::kGetMotorState, std::uint16_t>>>("get_motor_state", {"slave_id"})
      .method<one<&mo::read_words<mo::kGetFingerPositions, std::uint16_t>>>("get_finger_positions", {"slave_id"})
      .method<one<&mo::read_words<mo::kGetFingerSpeeds, std::int16_t>>>("get_finger_speeds", {"slave_id"})
      .method<one<&mo::read_words<mo::kGetFingerCurrents, std::int16_t>>>("get_finger_currents", {"slave_id"})
      .method<framed<&mo::get_motor_status, mo::kGetMotorStatus>>("get_motor_status", {"slave_id"})
      .method<one<&op::get_touch_sensor_raw_data>>("get_touch_sensor_raw_data", {"slave_id"})
      .method<one<&op::get_touch_sensor_status>>("get_touch_sensor_status", {"slave_id"})
      .method<method<&op::get_action_sequence>>("get_action_sequence", {"slave_id", "action_id"})
      .method<one<&op::run_action_sequence>>("run_action_sequence", {"slave_id", "action_id"})
      .method<&transfer_action_sequence>("transfer_action_sequence", {"slave_id", "action_id", "sequences"})
      .method<one<&op::reboot>>("reboot", {"slave_id"})
      .method<method<&op::set_serialport_baudrate>>("set_serialport_baudrate", {"slave_id", "baudrate"})
      .method<method<&op::set_slave_id>>("set_slave_id", {"slave_id", "new_id"})
      .method<framed<&mo::set_force_level, mo::kSetForceLevel>>("set_force_level", {"slave_id", "force_level"})
      .method<framed_many<&mo::set_position_auto_calibration, mo::kSetPositionAutoCalibration>>(
          "set_position_auto_calibration", {"slave_id", "enabled"})
      .method<one<&mo::write_command<mo::kCalibratePosition, 1>>>("calibrate_position", {"slave_id"})
      .method<one<&mo::write_value<mo::kSetTurboModeEnabled, bool>>>("set_turbo_mode_enabled",
                                                                         {"slave_id", "enabled"})
      .method<one<&mo::write_turbo_config<mo::kSetTurboConfig>>>("set_turbo_config", {"slave_id", "turbo_config"})
      .method<framed<&mo::set_led_info, mo::kSetLedInfo>>("set_led_info", {"slave_id", "led_info"})
      .method<framed<&mo::set_finger_position, mo::kSetFingerPosition>>("set_finger_position",
                                                                        {"slave_id", "finger_id", "position"})
      .method<one<&mo::finger_command<mo::kSetFingerPositionWithMillis, std::uint16_t, std::uint16_t>>>(
          "set_finger_position_with_millis", {"slave_id", "finger_id", "position", "milliseconds"})
      .method<one<&mo::finger_command<mo::kSetFingerPositionWithSpeed, std::uint16_t, std::uint16_t>>>(
          "set_finger_position_with_speed", {"slave_id", "finger_id", "position", "speed"})
      .method<framed<&mo::set_finger_positions, mo::kSetFingerPositions>>("set_finger_positions",
                                                                          {"slave_id", "positions"})
      .method<&paired_lists<&mo::set_finger_positions_and_durations, mo::kSetFingerPositionsAndDurations,
                            kDurationsLength>>("set_finger_positions_and_durations",
                                               {"slave_id", "positions", "durations"})
      .method<&paired_lists<&mo::set_finger_positions_and_speeds, mo::kSetFingerPositionsAndSpeeds, kSpeedsLength>>(
          "set_finger_positions_and_speeds", {"slave_id", "positions", "speeds"})
      .method<framed<&mo::set_finger_unit_mode, mo::kSetFingerUnitMode>>("set_finger_unit_mode", {"slave_id", "mode"})
      .method<framed<&mo::get_finger_unit_mode, mo::kGetFingerUnitMode>>("get_finger_unit_mode", {"slave_id"})
      .method<one<&mo::write_value<mo::kSetThumbAuxLockCurrent, std::uint16_t>>>("set_thumb_aux_lock_current",
                                                                                     {"slave_id", "lock_current"})
      .method<one<&mo::read_word<mo::kGetThumbAuxLockCurrent>>>("get_thumb_aux_lock_current", {"slave_id"})
      .method<one<&mo::finger_command<mo::kSetFingerProtectCurrent, std::uint16_t>>>(
          "set_finger_protect_current", {"slave_id", "finger_id", "current"})
      .method<one<&mo::finger_read<mo::kGetFingerProtectCurrent>>>("get_finger_protect_current",
                                                                       {"slave_id", "finger_id"})
      .method<one<&mo::finger_read<mo::kGetFingerMinPosition>>>("get_finger_min_position", {"slave_id", "finger_id"})
      .method<one<&mo::finger_read<mo::kGetFingerMaxPosition>>>("get_finger_max_position", {"slave_id", "finger_id"})
      .method<one<&mo::finger_read<mo::kGetFingerMaxCurrent>>>("get_finger_max_current", {"slave_id", "finger_id"})
      .method<one<&mo::finger_read<mo::kGetFingerMaxSpeed>>>("get_finger_max_speed", {"slave_id", "finger_id"})
      .method<one<&mo::finger_command<mo::kSetFingerMinPosition, std::uint16_t>>>(
          "set_finger_min_position", {"slave_id", "finger_id", "position"})
      .method<one<&mo::finger_command<mo::kSetFingerMaxPosition, std::uint16_t>>>(
          "set_finger_max_position", {"slave_id", "finger_id", "position"})
      .method<one<&mo::finger_command<mo::kSetFingerMaxCurrent, std::uint16_t>>>(
          "set_finger_max_current", {"slave_id", "finger_id", "current"})
      .method<one<&mo::finger_command<mo::kSetFingerMaxSpeed, std::uint16_t>>>("set_finger_max_speed",
                                                                                  {"slave_id", "finger_id", "speed"})
      .method<one<&mo::finger_command<mo::kSetFingerSpeed, std::int16_t>>>("set_finger_speed",
                                                                              {"slave_id", "finger_id", "speed"})
      .method<one<&mo::finger_command<mo::kSetFingerCurrent, std::int16_t>>>("set_finger_current",
                                                                                {"slave_id", "finger_id", "current"})
      .method<one<&mo::finger_command<mo::kSetFingerPwm, std::int16_t>>>("set_finger_pwm",
                                                                            {"slave_id", "finger_id", "pwm"})
      .method<one<&mo::write_words<mo::kSetFingerSpeeds, std::int16_t>>>("set_finger_speeds", {"slave_id", "speeds"})
      .method<one<&mo::write_words<mo::kSetFingerCurrents, std::int16_t>>>("set_finger_currents",
                                                                              {"slave_id", "currents"})
      .method<one<&mo::write_words<mo::kSetFingerPwms, std::int16_t>>>("set_finger_pwms", {"slave_id", "pwms"})
      .method<one<&op::touch_sensor_setup>>("touch_sensor_setup", {"slave_id", "bits"})
      .method<method<&op::touch_sensor_reset>>("touch_sensor_reset", {"slave_id", "bits"})
      .method<method<&op::touch_sensor_calibrate>>("touch_sensor_calibrate", {"slave_id", "bits"})
      .method<one<&mo::write_command<mo::kResetDefaultGesture, mo::kResetCode>>>("reset_default_gesture",
                                                                                   {"slave_id"})
      .method<one<&mo::write_command<mo::kResetDefaultSettings, mo::kResetCode>>>("reset_default_settings",
                                                                                    {"slave_id"})
      .method<one<&op::factory_set_key>>("factory_set_key", {"slave_id", "key"}, "Factory Functions")
      .method<one<&op::factory_set_device_sn>>("factory_set_device_sn", {"slave_id", "sn"})
      .method<one<&op::factory_set_sku_type>>("factory_set_sku_type", {"slave_id", "sku_type"})
      .method<one<&mo::write_words<mo::kFactorySetStallDurations, std::uint16_t>>>("factory_set_stall_durations",
                                                                                      {"slave_id", "durations"})
      .method<one<&op::factory_set_stall_currents>>("factory_set_stall_currents", {"slave_id", "level", "currents"})
      .method<one<&op::factory_set_finger_pwms>>("factory_set_finger_pwms", {"slave_id", "level", "pwms"})
      .method<one<&mo::read_words<mo::kFactoryGetStallDurations, std::uint16_t>>>("factory_get_stall_durations",
                                                                                     {"slave_id"})
      .method<framed<&mo::factory_get_stall_currents, mo::kFactoryGetStallCurrents>>("factory_get_stall_currents",
                                                                                    {"slave_id", "level"})
      .method<one<&op::factory_get_finger_pwms>>("factory_get_finger_pwms", {"slave_id", "level"})
      .method<&start_dfu>("start_dfu", {"slave_id", "dfu_file_path", "wait_secs", "dfu_state_cb", "dfu_progress_cb"})
      .build();
}

namespace reg {
void add_modbus_client(PyObject* m) { add_class<PyModbusClient>(m); }
}  // namespace reg

}  // namespace qz::py
