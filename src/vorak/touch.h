// The fingertip touch sensors of V1Touch hands: raw channel values, sensor states, enable, reset
// and calibration flags, firmware versions. On other firmware each operation warns and returns a
// neutral result without a request; only get_touch_sensor_enabled asserts a Modbus type first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/records.h"
#include "utils/result.h"

namespace qz::vorak {

using modbus::ModbusCtx;

// Sensor bits: bit 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky; bits 5 to 7 name no sensor.
asio::awaitable<Result<TouchRawData>> vorak_get_touch_sensor_raw_data(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> touch_sensor_setup(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> touch_sensor_reset(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits);
asio::awaitable<Status> touch_sensor_calibrate(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits);
// The thumb's enable flag lands in bit 4 and the pinky's in bit 0.
asio::awaitable<Result<std::uint16_t>> get_touch_sensor_enabled(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(ModbusCtx& ctx, std::uint8_t slave);

// The raw block (94 words from 4300) as 47 channel values split over the five fingers: each value
// is a 24-bit number, low 16 bits from the even word, bits 16 to 23 from the odd word's low byte.
TouchRawData touch_raw_data_of(const std::vector<std::uint16_t>& words);
// The status block (69 words from 4000) as the five sensors' records, thumb first.
std::vector<TouchSensorStatus> touch_sensor_status_of(const std::vector<std::uint16_t>& words);

}  // namespace qz::vorak
