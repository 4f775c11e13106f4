// The hand operations on a locked Modbus context: each checks the configured firmware type, logs
// its arguments, sends its register requests and builds its result. They never take the context
// lock themselves; the hand method's frame (vorak/method) does that around them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "proto/vorak/enums.h"
#include "proto/vorak/records.h"
#include "utils/result.h"

namespace qz::vorak {

inline constexpr std::string_view kApiTarget = "qz_device_sdk::vorak::api";

// A serial number is written from register 920; the stall durations begin at 936.
inline constexpr std::size_t kMaxSerialNumberBytes = 32;

using modbus::ModbusCtx;

// Sets the process's firmware type (after starting the console writer) and reports it.
void init_config(VorakFirmwareType fw_type);

asio::awaitable<Result<DeviceInfo>> get_device_info(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<std::string>> get_device_sn(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<std::string>> get_device_fw_version(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<SkuType>> get_sku_type(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<Baudrate>> get_serialport_baudrate(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Result<std::uint16_t>> get_voltage(ModbusCtx& ctx, std::uint8_t slave);
asio::awaitable<Status> set_serialport_baudrate(ModbusCtx& ctx, std::uint8_t slave, Baudrate baudrate);
asio::awaitable<Status> set_slave_id(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t new_id);
asio::awaitable<Status> factory_set_sku_type(ModbusCtx& ctx, std::uint8_t slave, SkuType sku_type);
// `sn` is UTF-8; at most kMaxSerialNumberBytes bytes are accepted.
asio::awaitable<Status> factory_set_device_sn(ModbusCtx& ctx, std::uint8_t slave, std::string sn);
asio::awaitable<Status> reboot(ModbusCtx& ctx, std::uint8_t slave);
// Writes 1 to the reboot register once; the hand resets and may not answer. Also the last step of
// the operations that change stored settings.
asio::awaitable<Status> send_reboot_command(ModbusCtx& ctx, std::uint8_t slave);

// "{"sku_type":"SmallRight","serial_number":"SN1","firmware_version":"V1"}"
std::string device_info_json(const DeviceInfo& info);

}  // namespace qz::vorak
