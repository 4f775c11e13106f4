// Driving the hand: finger motion, status, limits, force, turbo, LED, button and calibration.
//
// Most operations differ only in gate, registers, record and phrase, so they are rows of two
// tables run by two interpreters: FingerRow for the commands and reads that name one finger,
// BlockRow for those that move a block of words. The typed adapters below make each row the
// hand method its Python method binds; the operations with their own arithmetic (status record,
// position packing, LED word, force level) are written out in motion.cpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/enums.h"
#include "proto/vorak/records.h"
#include "utils/result.h"
#include "vorak/method.h"

namespace qz::vorak::motion {

using modbus::ModbusCtx;

enum class Gate : std::uint8_t { Modbus, V1, V2 };

constexpr std::uint16_t v1(RegisterAddressV1 r) { return to_underlying(r); }
constexpr std::uint16_t v2(RegisterAddressV2 r) { return to_underlying(r); }

// ---- operations on one finger ----

// How a finger row reaches its registers on one firmware generation.
enum class FingerAccess : std::uint8_t {
  None,      // not on this generation (its gate refuses first)
  Block,     // one function-16 write at `base`: finger index, then the values
  Register,  // function 06 of the first value to `base` + finger value
  Read,      // function 03 of `base` + finger value; the word is the result
};

struct FingerRow {
  Gate gate;
  FingerAccess v1_access;
  std::uint16_t v1_base;
  FingerAccess v2_access;
  std::uint16_t v2_base;
  // Debug record before the request: {0} the finger, {1} the register, {2}… the values.
  std::string_view record;
  std::string_view phrase;
};

// clang-format off
inline constexpr FingerRow kSetFingerSpeed{Gate::Modbus,
    FingerAccess::Register, v1(RegisterAddressV1::Speed) - 1, FingerAccess::Block, v2(RegisterAddressV2::SpeedSingle),
    "set_finger_speed, finger: {0}, speed: {2}", "Error setting finger speed: "};
inline constexpr FingerRow kSetFingerCurrent{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::CurrentSingle),
    "set_finger_current: {0}, current: {2}", "Error setting finger current: "};
inline constexpr FingerRow kSetFingerPwm{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::PwmSingle),
    "set_finger_pwm: {0}, pwm: {2}", "Error setting finger pwm: "};
inline constexpr FingerRow kSetFingerPositionWithSpeed{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::PositionAndSpeedSingle),
    "set_finger_position, finger: {0}, position: {2}, speed: {3}", "Error setting finger position_with_speed: "};
inline constexpr FingerRow kSetFingerPositionWithMillis{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::PositionAndTimeSingle),
    "set_finger_position, finger: {0}, position: {2}, milliseconds: {3}ms",
    "Error setting finger position_with_millis: "};
inline constexpr FingerRow kSetFingerMinPosition{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::FingerMinPosition),
    "set_finger_min_position: {0}, position: {2}", "Error setting finger min position: "};
inline constexpr FingerRow kSetFingerMaxPosition{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::FingerMaxPosition),
    "set_finger_max_position: {0}, position: {2}", "Error setting finger max position: "};
inline constexpr FingerRow kSetFingerMaxSpeed{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::FingerMaxSpeed),
    "set_finger_max_speed: {0}, speed: {2}", "Error setting finger max speed: "};
inline constexpr FingerRow kSetFingerMaxCurrent{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Block, v2(RegisterAddressV2::FingerMaxCurrent),
    "set_finger_max_current: {0}, current: {2}", "Error setting finger max current: "};
inline constexpr FingerRow kSetFingerProtectCurrent{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Register, v2(RegisterAddressV2::ThumbFlexCurrent) - 1,
    "set_finger_protect_current, finger: {0}, addr: {1}, protected_current: {2}",
    "Error setting finger protected current: "};
inline constexpr FingerRow kGetFingerProtectCurrent{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Read, v2(RegisterAddressV2::ThumbFlexCurrent) - 1,
    "get_finger_protect_current: {0}, addr: {1}", "Error getting finger protected current: "};
inline constexpr FingerRow kGetFingerMinPosition{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Read, v2(RegisterAddressV2::FingerMinPositionRead) - 1,
    "get_finger_min_position: {0}", "Error getting finger min position: "};
inline constexpr FingerRow kGetFingerMaxPosition{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Read, v2(RegisterAddressV2::FingerMaxPositionRead) - 1,
    "get_finger_max_position: {0}", "Error getting finger max position: "};
inline constexpr FingerRow kGetFingerMaxSpeed{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Read, v2(RegisterAddressV2::FingerMaxSpeedRead) - 1,
    "get_finger_max_speed: {0}", "Error getting finger max speed: "};
inline constexpr FingerRow kGetFingerMaxCurrent{Gate::V2,
    FingerAccess::None, 0, FingerAccess::Read, v2(RegisterAddressV2::FingerMaxCurrentRead) - 1,
    "get_finger_max_current: {0}", "Error getting finger max current: "};
// clang-format on

// The row's gate, record and request for `finger` with `values` (each written as its 16-bit
// two's complement); the word read for a Read row, 0 otherwise.
asio::awaitable<Result<std::uint16_t>> run_finger_row(ModbusCtx& ctx, std::uint8_t slave, const FingerRow* row,
                                                      FingerId finger, std::vector<std::int32_t> values);

// ---- operations on a block of words ----

enum class Access : std::uint8_t { ReadHolding, ReadInput, WriteOne, WriteMany };

struct BlockRow {
  Gate gate;
  Access access;
  std::uint16_t v1_address;  // on V1 firmware
  std::uint16_t v2_address;  // on V2 firmware
  std::uint16_t count;       // words read
  // Debug record before the request: {0} the register, {1} the argument; empty for none.
  std::string_view record;
  std::string_view phrase;
  // The argument holds one value per finger, thumb first: 1 to 6 of them fit the block.
  bool per_finger = false;
  // Refused on V2 firmware, where these registers (1030 to 1034) are finger commands.
  bool v1_registers_only = false;
};

// clang-format off
inline constexpr BlockRow kSetFingerSpeeds{Gate::Modbus, Access::WriteMany,
    v1(RegisterAddressV1::Speed), v2(RegisterAddressV2::Speed), 0,
    "set_finger_speeds: {1}", "Error setting finger speeds: ", true};
inline constexpr BlockRow kSetFingerCurrents{Gate::V2, Access::WriteMany, 0, v2(RegisterAddressV2::Current), 0,
    "set_finger_currents: {1}", "Error setting finger currents: ", true};
inline constexpr BlockRow kSetFingerPwms{Gate::V2, Access::WriteMany, 0, v2(RegisterAddressV2::Pwm), 0,
    "set_finger_pwms: {1}", "Error setting finger pwms: ", true};
inline constexpr BlockRow kFactorySetStallDurations{Gate::V1, Access::WriteMany,
    v1(RegisterAddressV1::StallDuration), 0, 0, "", "Error setting stall durations: ", true};
inline constexpr BlockRow kFactoryGetStallDurations{Gate::V1, Access::ReadHolding,
    v1(RegisterAddressV1::StallDuration), 0, 6, "", "Error getting stall durations: "};
inline constexpr BlockRow kGetFingerPositions{Gate::Modbus, Access::ReadInput,
    v1(RegisterAddressV1::GetNowPosition), v2(RegisterAddressV2::GetNowPosition), 6, "",
    "Error getting finger positions: "};
inline constexpr BlockRow kGetFingerSpeeds{Gate::Modbus, Access::ReadInput,
    v1(RegisterAddressV1::GetNowSpeed), v2(RegisterAddressV2::GetNowSpeed), 6, "", "Error getting finger speeds: "};
inline constexpr BlockRow kGetFingerCurrents{Gate::Modbus, Access::ReadInput,
    v1(RegisterAddressV1::GetNowCurrent), v2(RegisterAddressV2::GetNowCurrent), 6, "",
    "Error getting finger currents: "};
inline constexpr BlockRow kGetMotorState{Gate::Modbus, Access::ReadInput,
    v1(RegisterAddressV1::GetMotorState), v2(RegisterAddressV2::GetMotorState), 6, "", "Error getting motor state: "};
inline constexpr BlockRow kSetThumbAuxLockCurrent{Gate::V2, Access::WriteOne,
    0, v2(RegisterAddressV2::ThumbAuxLockCurrent), 0,
    "set_finger_protect_current, addr: {0}, lock_current: {1}", "Error setting thumb aux lock current: "};
inline constexpr BlockRow kGetThumbAuxLockCurrent{Gate::V2, Access::ReadHolding,
    0, v2(RegisterAddressV2::ThumbAuxLockCurrent), 1,
    "get_finger_protect_current, addr: {0}", "Error getting thumb aux lock current: "};
inline constexpr BlockRow kResetDefaultGesture{Gate::V2, Access::WriteOne, 0, v2(RegisterAddressV2::ResetGesture), 0,
    "", "Error resetting default gesture: "};
inline constexpr BlockRow kResetDefaultSettings{Gate::V2, Access::WriteOne, 0, v2(RegisterAddressV2::ResetSettings), 0,
    "", "Error resetting default settings: "};
// Turbo and calibration live at the V1 numbers only.
inline constexpr BlockRow kGetTurboModeEnabled{Gate::Modbus, Access::ReadHolding,
    v1(RegisterAddressV1::Turbo), 0, 1, "", "Error getting turbo mode enabled: ", false, true};
inline constexpr BlockRow kSetTurboModeEnabled{Gate::Modbus, Access::WriteOne,
    v1(RegisterAddressV1::Turbo), 0, 0, "", "Error setting turbo mode enabled: ", false, true};
inline constexpr BlockRow kGetTurboConfig{Gate::Modbus, Access::ReadHolding,
    v1(RegisterAddressV1::TurboInterval), 0, 2, "", "Error getting turbo config: ", false, true};
inline constexpr BlockRow kSetTurboConfig{Gate::Modbus, Access::WriteMany,
    v1(RegisterAddressV1::TurboInterval), 0, 0, "", "Error setting turbo config: ", false, true};
inline constexpr BlockRow kGetAutoCalibrationEnabled{Gate::Modbus, Access::ReadHolding,
    v1(RegisterAddressV1::AutoCalibration), 0, 1, "", "Error getting auto calibration enabled: ", false, true};
inline constexpr BlockRow kCalibratePosition{Gate::Modbus, Access::WriteOne,
    v1(RegisterAddressV1::ManualCalibration), 0, 0, "", "Error setting manual calibration: ", false, true};
// clang-format on

// The row's gate and checks, record and request with `values` (the argument, each written as its
// 16-bit two's complement); the words read for a read row, none otherwise.
asio::awaitable<Result<std::vector<std::uint16_t>>> run_block_row(ModbusCtx& ctx, std::uint8_t slave,
                                                                  const BlockRow* row,
                                                                  std::vector<std::int32_t> values);

// ---- typed adapters: a row as the hand method a Python method binds ----
// Each runs its row once: one request, so the method may run on the caller's event loop.

namespace detail {
template <class V>
std::vector<std::int32_t> widen(const std::vector<V>& values) {
  return {values.begin(), values.end()};
}
inline Error short_reply(std::size_t got, std::size_t want) {
  return Error("reply of " + std::to_string(got) + " words, " + std::to_string(want) + " needed");
}

template <const FingerRow& R, class... V>
asio::awaitable<Status> finger_command(ModbusCtx& ctx, std::uint8_t slave, FingerId finger, V... values) {
  std::vector<std::int32_t> args{values...};  // built outside co_await: GCC 12 rejects braced lists there
  auto r = co_await run_finger_row(ctx, slave, &R, finger, std::move(args));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

template <const FingerRow& R>
asio::awaitable<Result<std::uint16_t>> finger_read(ModbusCtx& ctx, std::uint8_t slave, FingerId finger) {
  co_return co_await run_finger_row(ctx, slave, &R, finger, std::vector<std::int32_t>{});
}

template <const BlockRow& R, class T>
asio::awaitable<Result<std::vector<T>>> read_words(ModbusCtx& ctx, std::uint8_t slave) {
  auto r = co_await run_block_row(ctx, slave, &R, std::vector<std::int32_t>{});
  if (!r) co_return std::move(r).error();
  co_return std::vector<T>(r->begin(), r->end());
}

template <const BlockRow& R>
asio::awaitable<Result<std::uint16_t>> read_word(ModbusCtx& ctx, std::uint8_t slave) {
  auto r = co_await run_block_row(ctx, slave, &R, std::vector<std::int32_t>{});
  if (!r) co_return std::move(r).error();
  if (r->empty()) co_return short_reply(0, 1);
  co_return r->front();
}

template <const BlockRow& R>
asio::awaitable<Result<bool>> read_flag(ModbusCtx& ctx, std::uint8_t slave) {
  auto r = co_await read_word<R>(ctx, slave);
  if (!r) co_return std::move(r).error();
  co_return *r != 0;
}

template <const BlockRow& R>
asio::awaitable<Result<TurboConfig>> read_turbo_config(ModbusCtx& ctx, std::uint8_t slave) {
  auto r = co_await run_block_row(ctx, slave, &R, std::vector<std::int32_t>{});
  if (!r) co_return std::move(r).error();
  if (r->size() < 2) co_return short_reply(r->size(), 2);
  co_return TurboConfig{(*r)[0], (*r)[1]};
}

inline asio::awaitable<Status> write_block(ModbusCtx& ctx, std::uint8_t slave, const BlockRow* row,
                                           std::vector<std::int32_t> values) {
  auto r = co_await run_block_row(ctx, slave, row, std::move(values));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

template <const BlockRow& R, class V>
asio::awaitable<Status> write_words(ModbusCtx& ctx, std::uint8_t slave, std::vector<V> values) {
  co_return co_await write_block(ctx, slave, &R, widen(values));
}

template <const BlockRow& R, class V>
asio::awaitable<Status> write_value(ModbusCtx& ctx, std::uint8_t slave, V value) {
  std::vector<std::int32_t> words{static_cast<std::int32_t>(value)};
  co_return co_await write_block(ctx, slave, &R, std::move(words));
}

template <const BlockRow& R, std::uint16_t Word>
asio::awaitable<Status> write_command(ModbusCtx& ctx, std::uint8_t slave) {
  std::vector<std::int32_t> words{Word};
  co_return co_await write_block(ctx, slave, &R, std::move(words));
}

template <const BlockRow& R>
asio::awaitable<Status> write_turbo_config(ModbusCtx& ctx, std::uint8_t slave, TurboConfig config) {
  std::vector<std::int32_t> words{config.interval, config.duration};
  co_return co_await write_block(ctx, slave, &R, std::move(words));
}
}  // namespace detail

using client::Method;

// A finger command: the finger, then the values of its row (each V).
template <const FingerRow& R, class... V>
inline constexpr Method finger_command{&detail::finger_command<R, V...>, R.phrase, 1};
template <const FingerRow& R>
inline constexpr Method finger_read{&detail::finger_read<R>, R.phrase, 1};
// A read row's words as T (std::int16_t reads them as two's complement).
template <const BlockRow& R, class T>
inline constexpr Method read_words{&detail::read_words<R, T>, R.phrase, 1};
template <const BlockRow& R>
inline constexpr Method read_word{&detail::read_word<R>, R.phrase, 1};
// Any non-zero word is on.
template <const BlockRow& R>
inline constexpr Method read_flag{&detail::read_flag<R>, R.phrase, 1};
template <const BlockRow& R>
inline constexpr Method read_turbo_config{&detail::read_turbo_config<R>, R.phrase, 1};
template <const BlockRow& R, class V>
inline constexpr Method write_words{&detail::write_words<R, V>, R.phrase, 1};
// One value: the argument (a bool is written as 1 or 0).
template <const BlockRow& R, class V>
inline constexpr Method write_value{&detail::write_value<R, V>, R.phrase, 1};
// A command: a fixed word, no argument.
template <const BlockRow& R, std::uint16_t Word>
inline constexpr Method write_command{&detail::write_command<R, Word>, R.phrase, 1};
template <const BlockRow& R>
inline constexpr Method write_turbo_config{&detail::write_turbo_config<R>, R.phrase, 1};

inline constexpr std::uint16_t kResetCode = 0xA5A5;

// ---- operations with arithmetic of their own ----

asio::awaitable<Result<MotorStatusData>> get_motor_status(ModbusCtx& ctx, std::uint8_t slave);
// Register words to the status record: the low byte of each word; states of 3 or more are Turbo.
Result<MotorStatusData> motor_status_from_words(const std::vector<std::uint16_t>& words);
asio::awaitable<Result<ForceLevel>> get_force_level(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> set_force_level(ModbusCtx& ctx, std::uint8_t slave, ForceLevel level);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_currents(ModbusCtx& ctx, std::uint8_t slave,
                                                                               ForceLevel level);
asio::awaitable<Result<LedInfo>> get_led_info(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> set_led_info(ModbusCtx& ctx, std::uint8_t slave, LedInfo info);
asio::awaitable<Result<ButtonPressEvent>> get_button_event(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> set_position_auto_calibration(ModbusCtx& ctx, std::uint8_t slave, bool enabled);
asio::awaitable<Status> set_finger_position(ModbusCtx& ctx, std::uint8_t slave, FingerId finger,
                                            std::uint16_t position);
asio::awaitable<Status> set_finger_positions(ModbusCtx& ctx, std::uint8_t slave, std::vector<std::uint16_t> positions);
asio::awaitable<Status> set_finger_positions_and_durations(ModbusCtx& ctx, std::uint8_t slave,
                                                           std::vector<std::uint16_t> positions,
                                                           std::vector<std::uint16_t> durations);
asio::awaitable<Status> set_finger_positions_and_speeds(ModbusCtx& ctx, std::uint8_t slave,
                                                        std::vector<std::uint16_t> positions,
                                                        std::vector<std::uint16_t> speeds);
asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> set_finger_unit_mode(ModbusCtx& ctx, std::uint8_t slave, FingerUnitMode mode);

// Two fingers a word, the even finger in the low byte; a value above 255 does not fit its byte.
Result<std::vector<std::uint16_t>> pack_percent_positions(const std::vector<std::uint16_t>& positions);

}  // namespace qz::vorak::motion
