/*
 * Reads, writes and runs the gesture rows stored in a hand slot. Each operation first sends a
 * command word naming the action and the slot; a read or a transfer then moves one row per window
 * request and closes with a finish command. action_item_of turns one 20-word row into an
 * ActionSequenceItem.
 */
#include "vorak/action_sequence.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/log.h"
#include "vorak/api.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

// The addresses come from the V1 map, and the static_assert below fails the build if the V2 map
// ever places any of the three elsewhere, so one code path serves both maps.
constexpr std::uint16_t kCommand = to_underlying(RegisterAddressV1::ActionCmd);
constexpr std::uint16_t kCount = to_underlying(RegisterAddressV1::ActionNum);
constexpr std::uint16_t kWindow = to_underlying(RegisterAddressV1::ActionData);
static_assert(kCommand == to_underlying(RegisterAddressV2::ActionCmd) &&
              kCount == to_underlying(RegisterAddressV2::ActionNum) &&
              kWindow == to_underlying(RegisterAddressV2::ActionData));

// Copies the N words starting at `first`, casting each to T. Casting to int16_t keeps the bits, so
// 0xFFFF becomes -1 (C++20 defines this conversion). The caller must keep first + N within the
// row's 20 words.
template <class T, std::size_t N>
std::vector<T> six_from(const ActionRow& w, std::size_t first) {
  std::vector<T> out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<T>(w[first + i]);
  return out;
}

}  // namespace

// Word 0 gives only its low byte as the index, so 0x0103 gives 3. Positions stay unsigned, while
// speeds and strengths are read as signed words; the three slices together cover words 2 through
// 19 exactly.
ActionSequenceItem action_item_of(const ActionRow& w) {
  return ActionSequenceItem{static_cast<std::uint8_t>(w[0] & 0xFF), w[1], six_from<std::uint16_t, 6>(w, 2),
                            six_from<std::int16_t, 6>(w, 8), six_from<std::int16_t, 6>(w, 14)};
}

asio::awaitable<Status> set_action_cmd(ModbusCtx& ctx, std::uint8_t slave, ActionCmd cmd, ActionSequenceId slot) {
  QZ_DEBUG(kApiTarget, "Slave[{}], set_action_cmd: {}, {}", slave, cmd, slot);
  // The shift promotes to int before the cast back to 16 bits. For example, a command of value 2
  // and slot 1 give 0x0201.
  const auto word = static_cast<std::uint16_t>(to_underlying(cmd) << 8 | to_underlying(slot));
  co_return co_await modbus::write_register(ctx, slave, kCommand, word);
}

asio::awaitable<Status> run_action_sequence(ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId slot) {
  // Panics before any request when the configured type is RS485Protobuf.
  HandConfig::assert_modbus();
  QZ_INFO(kApiTarget, "run_action_sequence: {}", slot);
  co_return co_await set_action_cmd(ctx, slave, ActionCmd::Run, slot);
}

asio::awaitable<Result<ActionSequence>> get_action_sequence(ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId slot) {
  HandConfig::assert_modbus();
  // The count is read only after ReadStart has named the slot.
  auto started = co_await set_action_cmd(ctx, slave, ActionCmd::ReadStart, slot);
  if (!started) co_return std::move(started).error();
  auto count = co_await modbus::read_holding_reg(ctx, slave, kCount);
  if (!count) co_return std::move(count).error();
  ActionSequence out{slot, {}};
  // A count word of 0x0105 gives 5 rows.
  const std::size_t rows = *count & 0xFF;
  out.data.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Every read of the window hands over the exchange's next row: a read is never repeated.
    auto words = co_await modbus::read_holding_regs(ctx, slave, kWindow, kActionRowWords, modbus::Policy::once());
    if (!words) co_return std::move(words).error();
    // A short or long reply is refused here, before std::copy writes into the fixed 20-word array.
    if (words->size() != kActionRowWords)
      co_return Error("invalid action sequence item length: " + std::to_string(words->size()));
    ActionRow row;
    std::copy(words->begin(), words->end(), row.begin());
    out.data.push_back(action_item_of(row));
  }
  // Reached only when every row was read; any earlier failure returns without sending ReadFinish.
  auto finished = co_await set_action_cmd(ctx, slave, ActionCmd::ReadFinish, slot);
  if (!finished) co_return std::move(finished).error();
  co_return out;
}

asio::awaitable<Status> transfer_action_sequence(ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId slot,
                                                 std::vector<ActionRow> rows) {
  // The count register holds 16 bits: more rows would leave the hand expecting fewer than it gets.
  if (rows.size() > 0xFFFF) co_return Error(fmt::format("{} rows are more than the hand can count", rows.size()));
  // The order is SetStart, then the count, then the rows, then SetFinish; the hand learns how many
  // rows to take before the first one arrives.
  auto started = co_await set_action_cmd(ctx, slave, ActionCmd::SetStart, slot);
  if (!started) co_return started;
  QZ_INFO(kApiTarget, "transfer_action_sequence len: {}, {}", rows.size(), slot);
  // The cast cannot lose bits, because the guard above has already refused more than 0xFFFF rows.
  auto counted = co_await modbus::write_register(ctx, slave, kCount, static_cast<std::uint16_t>(rows.size()));
  if (!counted) co_return counted;
  for (const ActionRow& row : rows) {
    // Every write of the window adds a row: a write is never repeated.
    auto sent = co_await modbus::write_multiple_registers(ctx, slave, kWindow, {row.begin(), row.end()},
                                                          modbus::Policy::once());
    if (!sent) co_return sent;
  }
  // The status of SetFinish is the status of the whole transfer.
  co_return co_await set_action_cmd(ctx, slave, ActionCmd::SetFinish, slot);
}

}  // namespace qz::vorak
