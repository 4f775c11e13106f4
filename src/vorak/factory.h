// Factory settings: the factory key (every Modbus type) and the per-force-level tables of finger
// PWM values and stall currents (V1 only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/enums.h"
#include "utils/result.h"

namespace qz::vorak {

using modbus::ModbusCtx;

// The key area holds ten registers (910-919); the serial number follows at 920.
inline constexpr std::size_t kMaxFactoryKeyBytes = 20;
// A force level's table holds one value per finger motor.
inline constexpr std::size_t kForceTableValues = 6;

// `key` is UTF-8; longer than kMaxFactoryKeyBytes is refused before any request.
asio::awaitable<Status> factory_set_key(ModbusCtx& ctx, std::uint8_t slave, std::string key);
// More than kForceTableValues values are refused before any request.
asio::awaitable<Status> factory_set_stall_currents(ModbusCtx& ctx, std::uint8_t slave, ForceLevel level,
                                                   std::vector<std::uint16_t> currents);
asio::awaitable<Status> factory_set_finger_pwms(ModbusCtx& ctx, std::uint8_t slave, ForceLevel level,
                                                std::vector<std::uint16_t> pwms);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(ModbusCtx& ctx, std::uint8_t slave,
                                                                            ForceLevel level);

}  // namespace qz::vorak
