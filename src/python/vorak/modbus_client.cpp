// The methods of PyModbusClient: each converts its arguments and runs its hand method's row
// (vorak/client.h, or a register row of vorak/motion.h) as a LineCall, on the caller's event loop
// or on the line's worker (line_call.h).
#include "python/vorak/modbus_client.h"

#include <algorithm>
#include <type_traits>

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

// A hand method's call, its row's request count in its type: the table below lists each method's
// count by its name (hand_method_requests) without naming either twice.
template <class T, unsigned MaxRequests>
struct HandCall : LineCall<T> {};

// A method from a hand method's row: self gives the context, the rest passes through. Where it runs
// follows from the row's request count: an operation of at most one request runs on the caller's
// event loop when the client's line is idle; every other one on the worker that serves the line.
template <const auto& M, class Row = std::remove_cvref_t<decltype(M)>>
struct Bound;
// The specialization takes a row apart by its function's type: the context, then the slave id,
// then A..., the parameters Python passes after the slave id. A row whose function has another
// shape matches nothing here, and its method does not compile.
template <const auto& M, class T, class Ctx, class... A>
struct Bound<M, op::Method<asio::awaitable<T> (*)(Ctx, std::uint8_t, A...)>> {
  // A row of zero or one request may run on the caller's loop. For example, a row with
  // max_requests 1 gives true, and start_line_call may run it here if the line is idle; a row with
  // 2 gives false and always goes to the line's worker.
  static constexpr bool kHereIfIdle = M.max_requests <= 1;
  // The row's count travels in the return type as HandCall's second argument. Declared reads it
  // back from there, so the table needs no second list of counts.
  static HandCall<typename T::value_type, M.max_requests> call(const PyModbusClient& self, std::uint8_t slave_id,
                                                               A... args) {
    // The outer braces build the HandCall and the inner ones its LineCall base. The row's
    // awaitable is made here, but asio awaitables do not run until they are spawned, which happens
    // only when the LineCall is started.
    return {{self.ctx, M(self.ctx, slave_id, std::move(args)...), kHereIfIdle}};
  }
};
// A pointer to Bound<M>::call, so a row can be given to Methods::method as a template argument.
template <const auto& M>
constexpr auto hand = &Bound<M>::call;

// Only a call of a hand method's row has a count: a method bound otherwise does not compile.
template <class F>
struct Declared;
// The match covers any function pointer returning a HandCall, not only hand<M>. paired_lists,
// transfer_action_sequence and start_dfu return what Bound<M>::call returns, so they get their
// row's count as well.
template <class T, unsigned N, class... A>
struct Declared<HandCall<T, N> (*)(A...)> {
  static constexpr unsigned max_requests = N;
};

// The constructor opens the port on the calling thread: nothing waits for a worker while this
// thread holds the interpreter lock.
PyModbusClient open_client(CString port_name, std::uint32_t baudrate, std::uint8_t slave_id) {
  // The context is opened before any Python object exists. On failure the error's message becomes
  // a RuntimeError, and no client is made.
  auto ctx = op::open_client(std::move(port_name), baudrate, slave_id);
  // raise does not return here, so *ctx below is only reached on success.
  if (!ctx) raise(PyExc_RuntimeError, ctx.error().message);
  return PyModbusClient{std::move(*ctx)};
}

// Positions paired with durations or speeds: lists of two lengths are refused at the call.
inline constexpr std::string_view kSpeedsLength = "Positions and speeds must have the same length";
inline constexpr std::string_view kDurationsLength = "Positions and durations must have the same length";
// The message is a template argument by reference to a namespace-scope constant. Both instances
// then share one function template and differ only in their row and their text.
template <const auto& M, const std::string_view& Mismatch>
auto paired_lists(const PyModbusClient& self, std::uint8_t slave_id, std::vector<std::uint16_t> positions,
                  std::vector<std::uint16_t> second) {
  // The check runs before the row's awaitable is built. A mismatch is logged and raised in the
  // calling thread, and nothing reaches the line. For example, three positions and two durations
  // are refused here.
  if (positions.size() != second.size()) {
    QZ_ERROR(op::kClientTarget, "{}", Mismatch);
    raise(PyExc_RuntimeError, std::string(Mismatch));
  }
  // The call goes through Bound<M>::call, so where it runs and its request count follow the row,
  // just as for a plain hand<M> method.
  return Bound<M>::call(self, slave_id, std::move(positions), std::move(second));
}

// Rows go to the hand as given; each must hold exactly the 20 words of one step.
std::vector<vorak::ActionRow> to_action_rows(std::vector<std::vector<std::uint16_t>> sequences) {
  // The rows are sized up front and each is filled in place. A mismatch partway through raises,
  // and the rows already filled are dropped with the vector.
  std::vector<vorak::ActionRow> rows(sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    // The check is what makes the copy below safe. Copying a longer list into an ActionRow would
    // write past its end, and a shorter one would leave words unset.
    if (sequences[i].size() != vorak::kActionRowWords) {
      constexpr const char* kText = "Each sequence must have exactly 20 elements";
      QZ_ERROR(op::kClientTarget, "{}", kText);
      raise(PyExc_RuntimeError, kText);
    }
    // The copy covers exactly kActionRowWords words, because the size was checked just above. For
    // example, two lists of 20 give two full rows in the same order.
    std::copy(sequences[i].begin(), sequences[i].end(), rows[i].begin());
  }
  return rows;
}

// The lists are converted before the row is bound. A wrong length is therefore raised at the call,
// and no request is sent.
auto transfer_action_sequence(const PyModbusClient& self, std::uint8_t slave_id, vorak::ActionSequenceId action_id,
                              std::vector<std::vector<std::uint16_t>> sequences) {
  auto rows = to_action_rows(std::move(sequences));
  // The converted rows replace the Python lists as the row's last argument. The count and where
  // the call runs follow op::transfer_action_sequence.
  return Bound<op::transfer_action_sequence>::call(self, slave_id, action_id, std::move(rows));
}

// The callables are taken as they are: whatever they are, a failing call only costs an Error record.
// The update runs on the line's worker, in its turn among the client's calls. The path is opened as
// a C string: a NUL in it is refused at the call.
auto start_dfu(const PyModbusClient& self, std::uint8_t slave_id, CString dfu_file_path, std::uint64_t wait_secs,
               Ref dfu_state_cb, Ref dfu_progress_cb) {
  // Each Python callable is wrapped together with the slave id and the port's name, taken from the
  // context on the calling thread.
  auto state_cb = dfu_state_callback(std::move(dfu_state_cb), slave_id, self.ctx->port_name());
  auto progress_cb = dfu_progress_callback(std::move(dfu_progress_cb), slave_id, self.ctx->port_name());
  // The path and wait_secs pass through as they are. The row's count decides where the update
  // runs, as for every other method.
  return Bound<op::start_dfu>::call(self, slave_id, std::move(dfu_file_path), wait_secs, std::move(state_cb),
                                    std::move(progress_cb));
}

// The table below either binds the methods to the class or lists each one's request count: one list
// for both, so neither can leave a method out.
class Methods {
 public:
  // A null builder puts the table in listing mode: method() records counts and binds nothing.
  explicit Methods(ClassBuilder<PyModbusClient>* builder) : builder_(builder) {}

  // The counting branch is an ordinary if, so Declared<decltype(Fn)> is compiled for every method
  // even when a builder is given. Binding a method with no count therefore fails to compile in
  // both modes.
  template <auto Fn>
  Methods& method(const char* name, std::initializer_list<const char*> params, const char* doc = "") {
    // The mode is chosen at run time, per table. One table either binds every method or lists
    // every one; it never does both.
    if (builder_)
      builder_->method<Fn>(name, params, doc);
    else
      counts.push_back({name, Declared<decltype(Fn)>::max_requests});
    // Returning the table lets bind_methods chain each method onto the one before.
    return *this;
  }

  // Filled only in listing mode, one entry per method in the order bind_methods lists them. With a
  // builder it stays empty.
  std::vector<HandMethodRequests> counts;

 private:
  ClassBuilder<PyModbusClient>* builder_;
};

// The only list of methods. spec() and hand_method_requests() both run it, so a method added here
// is bound and counted together.
Methods& bind_methods(Methods& table) {
  // Only factory_set_key is given a doc text ("Factory Functions"). Every other method gets the
  // empty default.
  return table.method<hand<op::get_device_info>>("get_device_info", {"slave_id"})
      .method<hand<op::get_device_sn>>("get_device_sn", {"slave_id"})
      .method<hand<op::get_device_fw_version>>("get_device_fw_version", {"slave_id"})
      .method<hand<op::get_touch_sensor_enabled>>("get_touch_sensor_enabled", {"slave_id"})
      .method<hand<op::get_touch_sensor_fw_versions>>("get_touch_sensor_fw_versions", {"slave_id"})
      .method<hand<op::get_sku_type>>("get_sku_type", {"slave_id"})
      .method<hand<op::get_serialport_cfg>>("get_serialport_cfg", {"slave_id"})
      .method<hand<op::get_serialport_baudrate>>("get_serialport_baudrate", {"slave_id"})
      .method<hand<op::get_force_level>>("get_force_level", {"slave_id"})
      .method<hand<op::get_voltage>>("get_voltage", {"slave_id"})
      .method<hand<mo::read_flag<mo::kGetAutoCalibrationEnabled>>>("get_auto_calibration_enabled", {"slave_id"})
      .method<hand<mo::read_flag<mo::kGetTurboModeEnabled>>>("get_turbo_mode_enabled", {"slave_id"})
      .method<hand<mo::read_turbo_config<mo::kGetTurboConfig>>>("get_turbo_config", {"slave_id"})
      .method<hand<op::get_led_info>>("get_led_info", {"slave_id"})
      .method<hand<op::get_button_event>>("get_button_event", {"slave_id"})
      .method<hand<mo::read_words<mo::kGetMotorState, std::uint16_t>>>("get_motor_state", {"slave_id"})
      .method<hand<mo::read_words<mo::kGetFingerPositions, std::uint16_t>>>("get_finger_positions", {"slave_id"})
      .method<hand<mo::read_words<mo::kGetFingerSpeeds, std::int16_t>>>("get_finger_speeds", {"slave_id"})
      .method<hand<mo::read_words<mo::kGetFingerCurrents, std::int16_t>>>("get_finger_currents", {"slave_id"})
      .method<hand<op::get_motor_status>>("get_motor_status", {"slave_id"})
      .method<hand<op::get_touch_sensor_raw_data>>("get_touch_sensor_raw_data", {"slave_id"})
      .method<hand<op::get_touch_sensor_status>>("get_touch_sensor_status", {"slave_id"})
      .method<hand<op::get_action_sequence>>("get_action_sequence", {"slave_id", "action_id"})
      .method<hand<op::run_action_sequence>>("run_action_sequence", {"slave_id", "action_id"})
      .method<&transfer_action_sequence>("transfer_action_sequence", {"slave_id", "action_id", "sequences"})
      .method<hand<op::reboot>>("reboot", {"slave_id"})
      .method<hand<op::set_serialport_baudrate>>("set_serialport_baudrate", {"slave_id", "baudrate"})
      .method<hand<op::set_slave_id>>("set_slave_id", {"slave_id", "new_id"})
      .method<hand<op::set_force_level>>("set_force_level", {"slave_id", "force_level"})
      .method<hand<op::set_position_auto_calibration>>("set_position_auto_calibration", {"slave_id", "enabled"})
      .method<hand<mo::write_command<mo::kCalibratePosition, 1>>>("calibrate_position", {"slave_id"})
      .method<hand<mo::write_value<mo::kSetTurboModeEnabled, bool>>>("set_turbo_mode_enabled", {"slave_id", "enabled"})
      .method<hand<mo::write_turbo_config<mo::kSetTurboConfig>>>("set_turbo_config", {"slave_id", "turbo_config"})
      .method<hand<op::set_led_info>>("set_led_info", {"slave_id", "led_info"})
      .method<hand<op::set_finger_position>>("set_finger_position", {"slave_id", "finger_id", "position"})
      .method<hand<mo::finger_command<mo::kSetFingerPositionWithMillis, std::uint16_t, std::uint16_t>>>(
          "set_finger_position_with_millis", {"slave_id", "finger_id", "position", "milliseconds"})
      .method<hand<mo::finger_command<mo::kSetFingerPositionWithSpeed, std::uint16_t, std::uint16_t>>>(
          "set_finger_position_with_speed", {"slave_id", "finger_id", "position", "speed"})
      .method<hand<op::set_finger_positions>>("set_finger_positions", {"slave_id", "positions"})
      .method<&paired_lists<op::set_finger_positions_and_durations, kDurationsLength>>(
          "set_finger_positions_and_durations", {"slave_id", "positions", "durations"})
      .method<&paired_lists<op::set_finger_positions_and_speeds, kSpeedsLength>>(
          "set_finger_positions_and_speeds", {"slave_id", "positions", "speeds"})
      .method<hand<op::set_finger_unit_mode>>("set_finger_unit_mode", {"slave_id", "mode"})
      .method<hand<op::get_finger_unit_mode>>("get_finger_unit_mode", {"slave_id"})
      .method<hand<mo::write_value<mo::kSetThumbAuxLockCurrent, std::uint16_t>>>("set_thumb_aux_lock_current",
                                                                                 {"slave_id", "lock_current"})
      .method<hand<mo::read_word<mo::kGetThumbAuxLockCurrent>>>("get_thumb_aux_lock_current", {"slave_id"})
      .method<hand<mo::finger_command<mo::kSetFingerProtectCurrent, std::uint16_t>>>(
          "set_finger_protect_current", {"slave_id", "finger_id", "current"})
      .method<hand<mo::finger_read<mo::kGetFingerProtectCurrent>>>("get_finger_protect_current",
                                                                   {"slave_id", "finger_id"})
      .method<hand<mo::finger_read<mo::kGetFingerMinPosition>>>("get_finger_min_position", {"slave_id", "finger_id"})
      .method<hand<mo::finger_read<mo::kGetFingerMaxPosition>>>("get_finger_max_position", {"slave_id", "finger_id"})
      .method<hand<mo::finger_read<mo::kGetFingerMaxCurrent>>>("get_finger_max_current", {"slave_id", "finger_id"})
      .method<hand<mo::finger_read<mo::kGetFingerMaxSpeed>>>("get_finger_max_speed", {"slave_id", "finger_id"})
      .method<hand<mo::finger_command<mo::kSetFingerMinPosition, std::uint16_t>>>(
          "set_finger_min_position", {"slave_id", "finger_id", "position"})
      .method<hand<mo::finger_command<mo::kSetFingerMaxPosition, std::uint16_t>>>(
          "set_finger_max_position", {"slave_id", "finger_id", "position"})
      .method<hand<mo::finger_command<mo::kSetFingerMaxCurrent, std::uint16_t>>>(
          "set_finger_max_current", {"slave_id", "finger_id", "current"})
      .method<hand<mo::finger_command<mo::kSetFingerMaxSpeed, std::uint16_t>>>("set_finger_max_speed",
                                                                               {"slave_id", "finger_id", "speed"})
      .method<hand<mo::finger_command<mo::kSetFingerSpeed, std::int16_t>>>("set_finger_speed",
                                                                           {"slave_id", "finger_id", "speed"})
      .method<hand<mo::finger_command<mo::kSetFingerCurrent, std::int16_t>>>("set_finger_current",
                                                                             {"slave_id", "finger_id", "current"})
      .method<hand<mo::finger_command<mo::kSetFingerPwm, std::int16_t>>>("set_finger_pwm",
                                                                         {"slave_id", "finger_id", "pwm"})
      .method<hand<mo::write_words<mo::kSetFingerSpeeds, std::int16_t>>>("set_finger_speeds", {"slave_id", "speeds"})
      .method<hand<mo::write_words<mo::kSetFingerCurrents, std::int16_t>>>("set_finger_currents",
                                                                           {"slave_id", "currents"})
      .method<hand<mo::write_words<mo::kSetFingerPwms, std::int16_t>>>("set_finger_pwms", {"slave_id", "pwms"})
      .method<hand<op::touch_sensor_setup>>("touch_sensor_setup", {"slave_id", "bits"})
      .method<hand<op::touch_sensor_reset>>("touch_sensor_reset", {"slave_id", "bits"})
      .method<hand<op::touch_sensor_calibrate>>("touch_sensor_calibrate", {"slave_id", "bits"})
      .method<hand<mo::write_command<mo::kResetDefaultGesture, mo::kResetCode>>>("reset_default_gesture", {"slave_id"})
      .method<hand<mo::write_command<mo::kResetDefaultSettings, mo::kResetCode>>>("reset_default_settings",
                                                                                  {"slave_id"})
      .method<hand<op::factory_set_key>>("factory_set_key", {"slave_id", "key"}, "Factory Functions")
      .method<hand<op::factory_set_device_sn>>("factory_set_device_sn", {"slave_id", "sn"})
      .method<hand<op::factory_set_sku_type>>("factory_set_sku_type", {"slave_id", "sku_type"})
      .method<hand<mo::write_words<mo::kFactorySetStallDurations, std::uint16_t>>>("factory_set_stall_durations",
                                                                                   {"slave_id", "durations"})
      .method<hand<op::factory_set_stall_currents>>("factory_set_stall_currents", {"slave_id", "level", "currents"})
      .method<hand<op::factory_set_finger_pwms>>("factory_set_finger_pwms", {"slave_id", "level", "pwms"})
      .method<hand<mo::read_words<mo::kFactoryGetStallDurations, std::uint16_t>>>("factory_get_stall_durations",
                                                                                  {"slave_id"})
      .method<hand<op::factory_get_stall_currents>>("factory_get_stall_currents", {"slave_id", "level"})
      .method<hand<op::factory_get_finger_pwms>>("factory_get_finger_pwms", {"slave_id", "level"})
      .method<&start_dfu>("start_dfu", {"slave_id", "dfu_file_path", "wait_secs", "dfu_state_cb", "dfu_progress_cb"});
}

}  // namespace

// The class's spec: the constructor opens the port, then the same table binds every method through
// the builder.
ClassSpec PyClass<PyModbusClient>::spec() {
  ClassBuilder<PyModbusClient> builder("PyModbusClient");
  builder.constructor<&open_client>({"port_name", "baudrate", "slave_id"});
  // The table keeps the builder's address only while bind_methods runs. The builder outlives that
  // call, since it is built just after.
  Methods table(&builder);
  bind_methods(table);
  return builder.build();
}

// Runs the same table with no builder, so the result names exactly the methods the class binds,
// each with its row's request count.
std::vector<HandMethodRequests> hand_method_requests() {
  Methods table(nullptr);
  // The table is local, so its counts are moved out rather than copied.
  return std::move(bind_methods(table).counts);
}

namespace reg {
// Adds PyModbusClient, built from spec(), to the module m.
void add_modbus_client(PyObject* m) { add_class<PyModbusClient>(m); }
}  // namespace reg

}  // namespace qz::py
