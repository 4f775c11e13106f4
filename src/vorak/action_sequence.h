// Stored gestures. A slot is reached through three registers, the same in both maps: the command
// word at 1098 ((command << 8) | slot), the row count at 1099 and a 20-register window at 1100
// through which rows pass one at a time, so a window request is sent once: its retry would move
// the exchange on by a row. Each operation is one exchange under the caller's lock; its first
// failed request ends it, closing command included.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/enums.h"
#include "proto/vorak/records.h"
#include "utils/result.h"

namespace qz::vorak {

using modbus::ModbusCtx;

inline constexpr std::size_t kActionRowWords = 20;
// One row as the hand stores it: index, duration, six positions, six speeds, six strengths.
using ActionRow = std::array<std::uint16_t, kActionRowWords>;

asio::awaitable<Status> set_action_cmd(ModbusCtx& ctx, std::uint8_t slave, ActionCmd cmd, ActionSequenceId slot);
asio::awaitable<Status> run_action_sequence(ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId slot);
// At most 255 rows: only the low byte of the count register counts.
asio::awaitable<Result<ActionSequence>> get_action_sequence(ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId slot);
// Sent whatever firmware type is configured; the rows go out exactly as given.
asio::awaitable<Status> transfer_action_sequence(ModbusCtx& ctx, std::uint8_t slave, ActionSequenceId slot,
                                                 std::vector<ActionRow> rows);

ActionSequenceItem action_item_of(const ActionRow& words);

}  // namespace qz::vorak
