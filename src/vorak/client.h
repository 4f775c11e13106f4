// The hand client's operations as the Python methods run them: each waits in line for the client's
// context, holds it for the whole operation, and turns a failure into one Info record and one
// error whose text is the method's phrase followed by the failure's text. A firmware gate that
// refuses throws Panic, which ends the operation without a record; the lock is released either way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/enums.h"
#include "proto/vorak/records.h"
#include "utils/log.h"
#include "utils/result.h"
#include "vorak/action_sequence.h"
#include "vorak/device.h"

namespace qz::vorak::client {

inline constexpr std::string_view kClientTarget = "qz_device_sdk::python::vorak::modbus_client";
inline constexpr std::string_view kModuleTarget = "qz_device_sdk::python::vorak::py_mod_vorak";

using modbus::CtxHandle;
using modbus::ModbusCtx;

// The failure of an operation as its method reports it: one Info record, the phrase before the text.
inline Error framed_failure(std::string_view phrase, const Error& e) {
  std::string text = std::string(phrase) + e.full_text();
  QZ_INFO(kClientTarget, "{}", text);
  return Error(std::move(text), e.kind);
}

// One hand operation: the context lock is held from before the gate to after the failure record.
// The failure keeps its kind, so a value the hand cannot take can surface as OverflowError.
template <class T, class... P, class... A>
asio::awaitable<Result<T>> in_frame(CtxHandle handle, std::string_view phrase,
                                    asio::awaitable<Result<T>> (*op)(ModbusCtx&, std::uint8_t, P...),
                                    std::uint8_t slave, A... args) {
  auto locked = co_await handle->lock();
  Result<T> r = co_await op(locked.ctx(), slave, std::move(args)...);
  if (r) co_return r;
  co_return framed_failure(phrase, r.error());
}

// The same for an operation that may keep the line past its own end (SharedCtx::Lock::hand_over).
template <class T, class... P, class... A>
asio::awaitable<Result<T>> in_frame(CtxHandle handle, std::string_view phrase,
                                    asio::awaitable<Result<T>> (*op)(modbus::SharedCtx::Lock&, std::uint8_t, P...),
                                    std::uint8_t slave, A... args) {
  auto locked = co_await handle->lock();
  Result<T> r = co_await op(locked, slave, std::move(args)...);
  if (r) co_return r;
  co_return framed_failure(phrase, r.error());
}

// The operation `Op` of the hand core in its frame, reported with `Phrase`.
template <auto Op, const std::string_view& Phrase>
struct Framed;
template <class T, class... P, asio::awaitable<Result<T>> (*Op)(ModbusCtx&, std::uint8_t, P...),
          const std::string_view& Phrase>
struct Framed<Op, Phrase> {
  static asio::awaitable<Result<T>> run(CtxHandle ctx, std::uint8_t slave, P... args) {
    co_return co_await in_frame(std::move(ctx), Phrase, Op, slave, std::move(args)...);
  }
};
template <auto Op, const std::string_view& Phrase>
constexpr auto framed = &Framed<Op, Phrase>::run;

asio::awaitable<Result<DeviceInfo>> get_device_info(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<std::string>> get_device_sn(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<std::string>> get_device_fw_version(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<SkuType>> get_sku_type(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<Baudrate>> get_serialport_baudrate(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<std::uint16_t>> get_voltage(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Status> reboot(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Status> set_serialport_baudrate(CtxHandle ctx, std::uint8_t slave, Baudrate baudrate);
asio::awaitable<Status> set_slave_id(CtxHandle ctx, std::uint8_t slave, std::uint8_t new_id);
asio::awaitable<Status> factory_set_sku_type(CtxHandle ctx, std::uint8_t slave, SkuType sku_type);
asio::awaitable<Status> factory_set_device_sn(CtxHandle ctx, std::uint8_t slave, std::string sn);

// Touch sensors, stored gestures and factory tables.
asio::awaitable<Result<std::uint16_t>> get_touch_sensor_enabled(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status(CtxHandle ctx, std::uint8_t slave);
asio::awaitable<Status> touch_sensor_setup(CtxHandle ctx, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<Status> touch_sensor_reset(CtxHandle ctx, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<Status> touch_sensor_calibrate(CtxHandle ctx, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<Result<ActionSequence>> get_action_sequence(CtxHandle ctx, std::uint8_t slave, ActionSequenceId id);
asio::awaitable<Status> run_action_sequence(CtxHandle ctx, std::uint8_t slave, ActionSequenceId id);
asio::awaitable<Status> transfer_action_sequence(CtxHandle ctx, std::uint8_t slave, ActionSequenceId id,
                                                 std::vector<ActionRow> rows);
asio::awaitable<Status> factory_set_key(CtxHandle ctx, std::uint8_t slave, std::string key);
asio::awaitable<Status> factory_set_stall_currents(CtxHandle ctx, std::uint8_t slave, ForceLevel level,
                                                   std::vector<std::uint16_t> currents);
asio::awaitable<Status> factory_set_finger_pwms(CtxHandle ctx, std::uint8_t slave, ForceLevel level,
                                                std::vector<std::uint16_t> pwms);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(CtxHandle ctx, std::uint8_t slave,
                                                                            ForceLevel level);

// The firmware update, holding the line from its turn until the transfer has ended (or the update
// failed before it started).
asio::awaitable<Status> start_dfu(CtxHandle ctx, std::uint8_t slave, std::string path, std::uint64_t wait_secs,
                                  DfuStateCallback state_cb, DfuProgressCallback progress_cb);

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
