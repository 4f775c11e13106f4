/*
 * Carries out the identity, serial-line and reboot operations of a hand over Modbus, at register
 * addresses shared by both maps. Enum-valued registers are decoded from the low byte of their
 * word, text registers are read as fixed ten-word input strings, and each operation returns the
 * first error it meets. Writes that change the slave id or the baud rate are followed by a reboot
 * command. device_info_json renders the result of get_device_info as JSON.
 */
#include "vorak/api.h"

#include <fmt/format.h>

#include "utils/convert.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/logging_desktop.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

using modbus::read_holding_reg;
using modbus::read_input_reg;
using modbus::read_input_string;
using modbus::write_multiple_registers;
using modbus::write_register;

// Identity and line settings sit at the same registers in both maps.
constexpr std::uint16_t reg(RegisterAddressV1 r) { return to_underlying(r); }
constexpr std::uint16_t kSkuType = reg(RegisterAddressV1::SkuType);
constexpr std::uint16_t kSetSn = reg(RegisterAddressV1::SetSn);
constexpr std::uint16_t kSlaveId = reg(RegisterAddressV1::SlaveId);
constexpr std::uint16_t kBaudrate = reg(RegisterAddressV1::Baudrate);
constexpr std::uint16_t kSetReboot = reg(RegisterAddressV1::SetReboot);
constexpr std::uint16_t kGetVoltage = reg(RegisterAddressV1::GetVoltage);
constexpr std::uint16_t kGetFwVersion = reg(RegisterAddressV1::GetFwVersion);
constexpr std::uint16_t kGetSn = reg(RegisterAddressV1::GetSn);
// Ten 16-bit registers give room for 20 bytes of serial number or firmware version text.
constexpr std::uint16_t kTextWords = 10;

// Drops the high byte; any error from from_value for a byte that names no member of E is passed
// through unchanged.
template <class E>
Result<E> row_of_low_byte(std::uint16_t word) {
  return from_value<E>(static_cast<std::uint8_t>(word & 0xFF));
}

asio::awaitable<Result<std::string>> read_text(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  co_return co_await read_input_string(ctx, slave, address, kTextWords);
}

// Reads one holding register and names the row of its low byte.
template <class E>
asio::awaitable<Result<E>> read_row(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  auto word = co_await read_holding_reg(ctx, slave, address);
  if (!word) co_return std::move(word).error();
  co_return row_of_low_byte<E>(*word);
}

}  // namespace

// Logging is started first so that the info line below is printed. That line reads the type back
// under the lock, so it reports what was actually stored.
void init_config(VorakFirmwareType fw_type) {
  init_desktop_logging(log::Level::Info);
  HandConfig::store(fw_type);
  QZ_INFO(kApiTarget, "VorakSDK initialized, fw_type: {}", HandConfig::read().fw_type);
}

// Keys and their order are fixed, and each value goes through append_json_string; the SKU is
// written as its row name, not its number.
std::string device_info_json(const DeviceInfo& info) {
  std::string out = "{\"sku_type\":";
  append_json_string(out, row_name(info.sku_type));
  out += ",\"serial_number\":";
  append_json_string(out, info.serial_number);
  out += ",\"firmware_version\":";
  append_json_string(out, info.firmware_version);
  out += '}';
  return out;
}

// Sends three requests in order: SKU, serial number, firmware version. A failure at any step skips
// the later ones.
asio::awaitable<Result<DeviceInfo>> get_device_info(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  QZ_DEBUG(kApiTarget, "slave[{}] get_device_info...", slave);
  auto sku_word = co_await read_holding_reg(ctx, slave, kSkuType);
  if (!sku_word) co_return std::move(sku_word).error();
  QZ_DEBUG(kApiTarget, "sku: {}", *sku_word);
  // An SKU byte that names no row ends the operation before either text read is sent.
  auto sku = row_of_low_byte<SkuType>(*sku_word);
  if (!sku) co_return std::move(sku).error();

  auto sn = co_await read_text(ctx, slave, kGetSn);
  if (!sn) co_return std::move(sn).error();
  QZ_DEBUG(kApiTarget, "SN: {}", *sn);
  // A read that succeeds but returns empty text is an error here, whereas get_device_sn returns
  // the same text unchanged.
  if (sn->empty()) co_return Error("SN is empty");

  auto fw = co_await read_text(ctx, slave, kGetFwVersion);
  if (!fw) co_return std::move(fw).error();
  QZ_DEBUG(kApiTarget, "Firmware version: {}", *fw);
  if (fw->empty()) co_return Error("Firmware version is empty");

  DeviceInfo info{*sku, std::move(*sn), std::move(*fw)};
  QZ_DEBUG(kApiTarget, "DeviceInfo: {}", device_info_json(info));
  co_return info;
}

asio::awaitable<Result<std::string>> get_device_sn(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  co_return co_await read_text(ctx, slave, kGetSn);
}

asio::awaitable<Result<std::string>> get_device_fw_version(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  co_return co_await read_text(ctx, slave, kGetFwVersion);
}

asio::awaitable<Result<SkuType>> get_sku_type(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  co_return co_await read_row<SkuType>(ctx, slave, kSkuType);
}

// Both registers are read before the baud code is decoded, so an unknown code is reported only
// after two requests. The slave id keeps just its low byte.
asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  QZ_TRACE(kApiTarget, "slave[{}] get_serialport_cfg...", slave);
  auto baud_word = co_await read_holding_reg(ctx, slave, kBaudrate);
  if (!baud_word) co_return std::move(baud_word).error();
  auto slave_word = co_await read_holding_reg(ctx, slave, kSlaveId);
  if (!slave_word) co_return std::move(slave_word).error();
  auto baudrate = row_of_low_byte<Baudrate>(*baud_word);
  if (!baudrate) co_return std::move(baudrate).error();
  co_return SerialPortCfg{static_cast<std::uint8_t>(*slave_word & 0xFF), *baudrate};
}

asio::awaitable<Result<Baudrate>> get_serialport_baudrate(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  co_return co_await read_row<Baudrate>(ctx, slave, kBaudrate);
}

// Allowed only for V1Standard and V1Touch; with any other type it panics before sending. Both
// outcomes are logged at info level, and the result is returned unchanged.
asio::awaitable<Result<std::uint16_t>> get_voltage(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus_v1();
  QZ_INFO(kApiTarget, "get_voltage");
  auto voltage = co_await read_input_reg(ctx, slave, kGetVoltage);
  if (voltage) {
    QZ_INFO(kApiTarget, "get_voltage: Ok({})", *voltage);
  } else {
    QZ_INFO(kApiTarget, "get_voltage: Err({})", voltage.error().message);
  }
  co_return voltage;
}

// The raw code is written. If that write fails, no reboot is sent and the write's error is
// returned.
asio::awaitable<Status> set_serialport_baudrate(ModbusCtx& ctx, std::uint8_t slave, Baudrate baudrate) {
  HandConfig::assert_modbus();
  QZ_WARN(kApiTarget, "set_serialport_baudrate: {}", baudrate);
  auto written = co_await write_register(ctx, slave, kBaudrate, to_underlying(baudrate));
  if (!written) co_return written;
  co_return co_await send_reboot_command(ctx, slave);
}

asio::awaitable<Status> set_slave_id(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t new_id) {
  HandConfig::assert_modbus();
  // Modbus gives unicast addresses the range 1 to 247, so 0 or 248 is refused before any request
  // is sent.
  if (new_id < 1 || new_id > 247) co_return Error(fmt::format("invalid slave id: {}", new_id));
  QZ_WARN(kApiTarget, "set_slave_id: {}", new_id);
  // Written through the current address `slave`; the reboot below goes there too.
  auto written = co_await write_register(ctx, slave, kSlaveId, new_id);
  if (!written) co_return written;
  // The hand answers at its old address until it restarts.
  co_return co_await send_reboot_command(ctx, slave);
}

// Unlike the line settings, this write is not followed by a reboot.
asio::awaitable<Status> factory_set_sku_type(ModbusCtx& ctx, std::uint8_t slave, SkuType sku_type) {
  HandConfig::assert_modbus();
  co_return co_await write_register(ctx, slave, kSkuType, to_underlying(sku_type));
}

asio::awaitable<Status> factory_set_device_sn(ModbusCtx& ctx, std::uint8_t slave, std::string sn) {
  HandConfig::assert_modbus();
  // Past 32 bytes the words would run over the stall durations stored after the serial number.
  if (sn.size() > kMaxSerialNumberBytes)
    co_return Error(fmt::format("serial number of {} bytes is longer than the {} bytes the hand stores", sn.size(),
                                kMaxSerialNumberBytes));
  // The 32-byte limit keeps the words written from 920 to at most 16 registers.
  co_return co_await write_multiple_registers(ctx, slave, kSetSn, bytes_to_u16_be(sn));
}

asio::awaitable<Status> reboot(ModbusCtx& ctx, std::uint8_t slave) { co_return co_await send_reboot_command(ctx, slave); }

asio::awaitable<Status> send_reboot_command(ModbusCtx& ctx, std::uint8_t slave) {
  HandConfig::assert_modbus();
  QZ_WARN(kApiTarget, "send reboot command");
  // Any value other than 1 does not trigger the reboot; a missing answer shows up as this write's
  // error.
  co_return co_await write_register(ctx, slave, kSetReboot, 1);
}

}  // namespace qz::vorak
