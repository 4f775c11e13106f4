/*
 * Runs the hand's motion, status, LED, button and calibration operations over Modbus. Each
 * operation first passes a firmware gate, then picks V1 or V2 register addresses, packs its values
 * into 16-bit words, and makes one read or write through the modbus helpers. Two exceptions send
 * more: set_position_auto_calibration also sends a reboot command, and the table rows run through
 * run_finger_row and run_block_row may read or write several registers. Reads turn low bytes, or
 * whole words, back into enums and records. No state is kept between calls; each call asks
 * HandConfig for the firmware type again.
 */
#include "vorak/motion.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/log.h"
#include "utils/panic.h"
#include "vorak/api.h"
#include "vorak/config.h"

namespace qz::vorak::motion {
namespace {

using modbus::read_holding_reg;
using modbus::read_holding_regs;
using modbus::read_input_reg;
using modbus::read_input_regs;
using modbus::write_multiple_registers;
using modbus::write_register;

constexpr std::size_t kFingers = 6;
// The status read covers four blocks of six words in this order: positions, speeds, currents and
// states. That makes 24 words in one request.
constexpr std::uint16_t kStatusWords = 4 * kFingers;
constexpr std::uint16_t kSetPositionMillis = 1000;  // how long set_finger_position takes on V2

// Asserting gate; true when the V1 registers apply.
bool pass_gate(Gate gate) {
  // V1 and V2 each assert their own type, and the answer follows from the gate. Modbus accepts
  // either type, so its answer comes from the configured type.
  switch (gate) {
    case Gate::V1: HandConfig::assert_modbus_v1(); return true;
    case Gate::V2: HandConfig::assert_modbus_v2(); return false;
    case Gate::Modbus: break;
  }
  HandConfig::assert_modbus();
  return HandConfig::is_modbus_v1();
}

// Keeps the low 16 bits: -1 becomes 0xFFFF, and 70000 becomes 4464.
std::uint16_t word_of(std::int32_t value) { return static_cast<std::uint16_t>(value); }
// Gives zero-based indices: a finger whose value is 1 gives 0.
std::uint16_t finger_index(FingerId finger) { return to_underlying(finger) - 1; }

template <class E>
Result<E> row_of_low_byte(std::uint16_t word) {
  // The high byte is dropped. If the byte names no member of E, the conversion's failure is what
  // is returned.
  return from_value<E>(static_cast<std::uint8_t>(word & 0xFF));
}

// On V2 firmware 1030 to 1034 are finger position and speed commands: a turbo or calibration
// request there would move fingers, so it is not sent.
Error not_on_v2() {
  return Error("turbo and calibration are not available on V2Standard firmware: its registers 1030 to 1034 "
               "hold finger commands; nothing sent");
}

// A per-finger block takes one value per finger: more would run into the registers after it.
Status check_finger_count(std::size_t n) {
  // Zero values are refused as well as seven or more.
  if (n >= 1 && n <= kFingers) return {};
  return Error(fmt::format("{} finger values given, the hand takes 1 to {}", n, kFingers));
}

std::string finger_record(const FingerRow& row, FingerId finger, std::uint16_t address,
                          const std::vector<std::int32_t>& values) {
  // A dynamic store lets the row's format string decide how many arguments it uses. They come in
  // order: the finger, the address, then each value.
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(finger);
  args.push_back(address);
  for (std::int32_t v : values) args.push_back(v);
  return fmt::vformat(row.record, args);
}

// Interleaves the two lists, one position then its paired value: p0, s0, p1, s1 and so on. That is
// 12 words from `address` in one request. A wrong length panics instead of returning an error.
asio::awaitable<Status> set_positions_paired(ModbusCtx& ctx, std::uint8_t slave, std::vector<std::uint16_t> positions,
                                             std::vector<std::uint16_t> second, std::string_view second_name,
                                             std::uint16_t address) {
  HandConfig::assert_modbus_v2();
  QZ_DEBUG(kApiTarget, "set_finger_positions: {}, {}: {}", positions, second_name, second);
  if (positions.size() != kFingers) panic("invalid positions length");
  if (second.size() != kFingers) panic(fmt::format("invalid {} length", second_name));
  std::vector<std::uint16_t> words;
  words.reserve(2 * kFingers);
  for (std::size_t i = 0; i < kFingers; ++i) {
    words.push_back(positions[i]);
    words.push_back(second[i]);
  }
  co_return co_await write_multiple_registers(ctx, slave, address, std::move(words));
}

}  // namespace

// Every write returns 0, and Read returns the register's word. The address depends on the access:
// Block uses the base and puts the finger's zero-based index first among the words. Register and
// Read add the finger's value to the base; for example, finger value 2 with base 100 gives 102.
asio::awaitable<Result<std::uint16_t>> run_finger_row(ModbusCtx& ctx, std::uint8_t slave, const FingerRow* row,
                                                      FingerId finger, std::vector<std::int32_t> values) {
  const bool on_v1 = pass_gate(row->gate);
  const FingerAccess access = on_v1 ? row->v1_access : row->v2_access;
  const std::uint16_t base = on_v1 ? row->v1_base : row->v2_base;
  const std::uint16_t address = access == FingerAccess::Block ? base : base + to_underlying(finger);
  QZ_DEBUG(kApiTarget, "{}", finger_record(*row, finger, address, values));
  switch (access) {
    case FingerAccess::Block: {
      std::vector<std::uint16_t> words{finger_index(finger)};
      for (std::int32_t v : values) words.push_back(word_of(v));
      auto r = co_await write_multiple_registers(ctx, slave, address, std::move(words));
      if (!r) co_return std::move(r).error();
      co_return std::uint16_t{0};
    }
    case FingerAccess::Register: {
      // Uses only the first value; with no values, at() throws std::out_of_range.
      auto r = co_await write_register(ctx, slave, address, word_of(values.at(0)));
      if (!r) co_return std::move(r).error();
      co_return std::uint16_t{0};
    }
    case FingerAccess::Read: co_return co_await read_holding_reg(ctx, slave, address);
    case FingerAccess::None: break;
  }
  // Reached only through None: this firmware has no registers for the row.
  panic("finger operation without registers on this firmware");
}

// Three checks run before any request. A V1-only row is refused on V2, a per-finger row needs 1 to
// 6 values, and the address follows the firmware type. Read rows return the words they read; write
// rows return an empty list.
asio::awaitable<Result<std::vector<std::uint16_t>>> run_block_row(ModbusCtx& ctx, std::uint8_t slave,
                                                                  const BlockRow* row,
                                                                  std::vector<std::int32_t> values) {
  const bool on_v1 = pass_gate(row->gate);
  if (row->v1_registers_only && !on_v1) co_return not_on_v2();
  if (row->per_finger) {
    if (auto ok = check_finger_count(values.size()); !ok) co_return std::move(ok).error();
  }
  const std::uint16_t address = on_v1 ? row->v1_address : row->v2_address;
  // A row with an empty record logs nothing. Otherwise the record gets the address, then the whole
  // list for WriteMany, the first value for other rows, or nothing when there are no values.
  if (!row->record.empty()) {
    QZ_DEBUG(kApiTarget, fmt::runtime(row->record), address,
             row->access == Access::WriteMany ? fmt::format("{}", values)
             : values.empty()                 ? std::string()
                                              : std::to_string(values.front()));
  }
  switch (row->access) {
    case Access::ReadHolding: co_return co_await read_holding_regs(ctx, slave, address, row->count);
    case Access::ReadInput: co_return co_await read_input_regs(ctx, slave, address, row->count);
    case Access::WriteOne: {
      auto r = co_await write_register(ctx, slave, address, word_of(values.at(0)));
      if (!r) co_return std::move(r).error();
      co_return std::vector<std::uint16_t>{};
    }
    case Access::WriteMany: {
      std::vector<std::uint16_t> words;
      words.reserve(values.size());
      for (std::int32_t v : values) words.push_back(word_of(v));
      auto r = co_await write_multiple_registers(ctx, slave, address, std::move(words));
      if (!r) co_return std::move(r).error();
      co_return std::vector<std::uint16_t>{};
    }
  }
  // Reached only when the access matches none of the four cases.
  panic("unknown register access");
}

// Fewer than 24 words are refused, and words past the 24th are ignored. Each field comes from a
// low byte. Speeds and currents are read as signed, so 0x00FF gives -1.
Result<MotorStatusData> motor_status_from_words(const std::vector<std::uint16_t>& words) {
  if (words.size() < kStatusWords)
    return Error(fmt::format("get_motor_status: invalid values length, {}", words.size()));
  MotorStatusData data;
  for (std::size_t i = 0; i < kFingers; ++i) {
    data.positions.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
    data.speeds.push_back(static_cast<std::int8_t>(words[kFingers + i] & 0xFF));
    data.currents.push_back(static_cast<std::int8_t>(words[2 * kFingers + i] & 0xFF));
    data.states.push_back(motor_state_from_u8(static_cast<std::uint8_t>(words[3 * kFingers + i] & 0xFF)));
  }
  return data;
}

asio::awaitable<Result<MotorStatusData>> get_motor_status(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  // The same V1 address is read on either Modbus type, since only assert_modbus is asked.
  auto words = co_await read_input_regs(ctx, slave, v1(RegisterAddressV1::GetNowPosition), kStatusWords);
  if (!words) co_return std::move(words).error();
  QZ_TRACE(kApiTarget, "get_motor_status, values: {}", *words);
  co_return motor_status_from_words(*words);
}

asio::awaitable<Result<ForceLevel>> get_force_level(ModbusCtx& ctx, std::uint8_t slave) {
  // On anything but V1, Normal is returned without a request.
  if (!HandConfig::is_modbus_v1()) {
    QZ_WARN(kApiTarget, "get_force_level: deprecated for current firmware, return normal");
    co_return ForceLevel::Normal;
  }
  auto word = co_await read_holding_reg(ctx, slave, v1(RegisterAddressV1::Force));
  if (!word) co_return std::move(word).error();
  co_return row_of_low_byte<ForceLevel>(*word);
}

asio::awaitable<Status> set_force_level(ModbusCtx& ctx, std::uint8_t slave, ForceLevel level) {
  HandConfig::assert_modbus_v1();
  QZ_INFO(kApiTarget, "set_force_level: {}", level);
  // init_config on another thread may have changed the type since the gate.
  if (!HandConfig::is_modbus_v1()) {
    QZ_WARN(kApiTarget, "set_force_level: deprecated for current firmware");
    co_return Status{};
  }
  co_return co_await write_register(ctx, slave, v1(RegisterAddressV1::Force), to_underlying(level));
}

asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_currents(ModbusCtx& ctx, std::uint8_t slave,
                                                                               ForceLevel level) {
  HandConfig::assert_modbus_v1();
  // Level values count from 1, each table holds six registers: level value 3 reads from
  // StallCurrentSmall + 12.
  const auto address = static_cast<std::uint16_t>(v1(RegisterAddressV1::StallCurrentSmall) +
                                                  kFingers * (to_underlying(level) - 1));
  co_return co_await read_holding_regs(ctx, slave, address, kFingers);
}

namespace {
std::uint16_t led_register() {
  // Chosen at each call, so it follows a type change made between calls.
  return HandConfig::is_modbus_v1() ? v1(RegisterAddressV1::Led) : v2(RegisterAddressV2::Led);
}
}  // namespace

asio::awaitable<Result<LedInfo>> get_led_info(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  auto word = co_await read_holding_reg(ctx, slave, led_register());
  if (!word) co_return std::move(word).error();
  // The colour is the low byte and the mode the high byte: 0x0203 gives colour 3 and mode 2. An
  // unknown byte in either fails the read.
  const auto color_byte = static_cast<std::uint8_t>(*word & 0xFF);
  const auto mode_byte = static_cast<std::uint8_t>(*word >> 8);
  QZ_INFO(kApiTarget, "get_led_info color: {}, mode: {}", color_byte, mode_byte);
  auto color = from_value<LedColor>(color_byte);
  if (!color) co_return std::move(color).error();
  auto mode = from_value<LedMode>(mode_byte);
  if (!mode) co_return std::move(mode).error();
  co_return LedInfo{*color, *mode};
}

asio::awaitable<Status> set_led_info(ModbusCtx& ctx, std::uint8_t slave, LedInfo info) {
  HandConfig::assert_modbus();
  // Packs the word the same way get_led_info reads it: mode in the high byte, colour in the low
  // byte.
  const auto word = static_cast<std::uint16_t>(to_underlying(info.mode) << 8 | to_underlying(info.color));
  co_return co_await write_register(ctx, slave, led_register(), word);
}

asio::awaitable<Result<ButtonPressEvent>> get_button_event(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  auto word = co_await read_input_reg(ctx, slave, v1(RegisterAddressV1::GetButtonStatus));
  if (!word) co_return std::move(word).error();
  auto state = row_of_low_byte<PressState>(*word);
  if (!state) co_return std::move(state).error();
  // Only the state comes from the register; the first two fields are always 0.
  co_return ButtonPressEvent{0, 0, *state};
}

asio::awaitable<Status> set_position_auto_calibration(ModbusCtx& ctx, std::uint8_t slave, bool enabled) {
  HandConfig::assert_modbus();
  // On V2 nothing is written. The reboot is sent only after the write succeeds, so a failed write
  // leaves the hand running.
  if (!HandConfig::is_modbus_v1()) co_return not_on_v2();
  auto written = co_await modbus::write_register_bool(ctx, slave, v1(RegisterAddressV1::AutoCalibration), enabled);
  if (!written) co_return written;
  co_return co_await send_reboot_command(ctx, slave);
}

asio::awaitable<Status> set_finger_position(ModbusCtx& ctx, std::uint8_t slave, FingerId finger,
                                            std::uint16_t position) {
  HandConfig::assert_modbus();
  QZ_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}", finger, position);
  // On V2 the move goes through the finger row with a fixed 1000 ms. On V1 it goes to one register
  // counted from Position: finger value 1 writes Position itself.
  if (HandConfig::is_modbus_v2()) {
    std::vector<std::int32_t> values{position, kSetPositionMillis};
    auto r = co_await run_finger_row(ctx, slave, &kSetFingerPositionWithMillis, finger, std::move(values));
    if (!r) co_return std::move(r).error();
    co_return Status{};
  }
  co_return co_await write_register(ctx, slave, v1(RegisterAddressV1::Position) - 1 + to_underlying(finger), position);
}

// Packs two positions per word, the even index low and the odd index high: [10, 20] gives 20 << 8
// | 10 = 5130. A value above 255 fails with Overflow naming its finger. An odd last position is
// never packed.
Result<std::vector<std::uint16_t>> pack_percent_positions(const std::vector<std::uint16_t>& positions) {
  std::vector<std::uint16_t> words;
  for (std::size_t k = 0; k + 1 < positions.size(); k += 2) {
    for (std::size_t i : {k, k + 1}) {
      if (positions[i] > 0xFF)
        return Error(fmt::format("position {} of {} does not fit its byte (0 to 255)", positions[i],
                                 static_cast<FingerId>(i + 1)),
                     ErrorKind::Overflow);
    }
    words.push_back(static_cast<std::uint16_t>(positions[k + 1] << 8 | positions[k]));
  }
  return words;
}

asio::awaitable<Status> set_finger_positions(ModbusCtx& ctx, std::uint8_t slave, std::vector<std::uint16_t> positions) {
  HandConfig::assert_modbus();
  if (HandConfig::is_modbus_v2()) {
    // V2 needs exactly six positions, sent as three packed words. V1 takes 1 to 6 positions, one
    // word each, starting at Position.
    if (positions.size() != kFingers) panic("invalid positions length");
    auto words = pack_percent_positions(positions);
    if (!words) co_return std::move(words).error();
    QZ_INFO(kApiTarget, "set_finger_positions, reg_values: {}", *words);
    co_return co_await write_multiple_registers(ctx, slave, v2(RegisterAddressV2::PositionByPercent), std::move(*words));
  }
  if (auto ok = check_finger_count(positions.size()); !ok) co_return ok;
  QZ_DEBUG(kApiTarget, "set_finger_positions: {}", positions);
  co_return co_await write_multiple_registers(ctx, slave, v1(RegisterAddressV1::Position), std::move(positions));
}

asio::awaitable<Status> set_finger_positions_and_durations(ModbusCtx& ctx, std::uint8_t slave,
                                                           std::vector<std::uint16_t> positions,
                                                           std::vector<std::uint16_t> durations) {
  co_return co_await set_positions_paired(ctx, slave, std::move(positions), std::move(durations), "durations",
                                          v2(RegisterAddressV2::PositionAndTime));
}

asio::awaitable<Status> set_finger_positions_and_speeds(ModbusCtx& ctx, std::uint8_t slave,
                                                        std::vector<std::uint16_t> positions,
                                                        std::vector<std::uint16_t> speeds) {
  co_return co_await set_positions_paired(ctx, slave, std::move(positions), std::move(speeds), "speeds",
                                          v2(RegisterAddressV2::PositionAndSpeed));
}

asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode(ModbusCtx& ctx, std::uint8_t slave) {
  // The unit mode register exists only on V2, so both its read and write assert V2.
  HandConfig::assert_modbus_v2();
  auto word = co_await read_holding_reg(ctx, slave, v2(RegisterAddressV2::UnitMode));
  if (!word) co_return std::move(word).error();
  auto mode = row_of_low_byte<FingerUnitMode>(*word);
  if (!mode) co_return std::move(mode).error();
  QZ_DEBUG(kApiTarget, "get_finger_unit_mode: {}", *mode);
  co_return *mode;
}

asio::awaitable<Status> set_finger_unit_mode(ModbusCtx& ctx, std::uint8_t slave, FingerUnitMode mode) {
  HandConfig::assert_modbus_v2();
  QZ_DEBUG(kApiTarget, "set_finger_unit_mode: {}", mode);
  co_return co_await write_register(ctx, slave, v2(RegisterAddressV2::UnitMode), to_underlying(mode));
}

}  // namespace qz::vorak::motion
