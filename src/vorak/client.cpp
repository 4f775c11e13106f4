#include "vorak/client.h"

#include <utility>

#include "utils/log.h"
#include "vorak/api.h"
#include "vorak/device_ota.h"
#include "vorak/factory.h"
#include "vorak/touch.h"

namespace qz::vorak::client {

asio::awaitable<Result<DeviceInfo>> get_device_info(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting device info: ", &vorak::get_device_info, slave);
}
asio::awaitable<Result<std::string>> get_device_sn(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting device sn: ", &vorak::get_device_sn, slave);
}
asio::awaitable<Result<std::string>> get_device_fw_version(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting device fw version: ", &vorak::get_device_fw_version, slave);
}
asio::awaitable<Result<SkuType>> get_sku_type(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting sku type: ", &vorak::get_sku_type, slave);
}
asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting serialport cfg: ", &vorak::get_serialport_cfg, slave);
}
asio::awaitable<Result<Baudrate>> get_serialport_baudrate(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting serialport baudrate: ", &vorak::get_serialport_baudrate,
                              slave);
}
asio::awaitable<Result<std::uint16_t>> get_voltage(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting voltage level: ", &vorak::get_voltage, slave);
}
asio::awaitable<Status> reboot(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error rebooting: ", &vorak::reboot, slave);
}
asio::awaitable<Status> set_serialport_baudrate(CtxHandle ctx, std::uint8_t slave, Baudrate baudrate) {
  co_return co_await in_frame(std::move(ctx), "Error setting serialport baudrate: ", &vorak::set_serialport_baudrate,
                              slave, baudrate);
}
asio::awaitable<Status> set_slave_id(CtxHandle ctx, std::uint8_t slave, std::uint8_t new_id) {
  co_return co_await in_frame(std::move(ctx), "Error setting serialport device id: ", &vorak::set_slave_id, slave,
                              new_id);
}
asio::awaitable<Status> factory_set_sku_type(CtxHandle ctx, std::uint8_t slave, SkuType sku_type) {
  co_return co_await in_frame(std::move(ctx), "Error setting sku type: ", &vorak::factory_set_sku_type, slave, sku_type);
}
asio::awaitable<Status> factory_set_device_sn(CtxHandle ctx, std::uint8_t slave, std::string sn) {
  co_return co_await in_frame(std::move(ctx), "Error setting sn: ", &vorak::factory_set_device_sn, slave, std::move(sn));
}

asio::awaitable<Result<std::uint16_t>> get_touch_sensor_enabled(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting touch sensor enabled: ", &vorak::get_touch_sensor_enabled,
                              slave);
}
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting touch sensor fw versions: ",
                              &vorak::get_touch_sensor_fw_versions, slave);
}
asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting touch sensor raw data: ",
                              &vorak::vorak_get_touch_sensor_raw_data, slave);
}
asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status(CtxHandle ctx, std::uint8_t slave) {
  co_return co_await in_frame(std::move(ctx), "Error getting touch sensor status: ", &vorak::get_touch_sensor_status,
                              slave);
}
asio::awaitable<Status> touch_sensor_setup(CtxHandle ctx, std::uint8_t slave, std::uint8_t bits) {
  co_return co_await in_frame(std::move(ctx), "Error setup touch sensor: ", &vorak::touch_sensor_setup, slave, bits);
}
asio::awaitable<Status> touch_sensor_reset(CtxHandle ctx, std::uint8_t slave, std::uint8_t bits) {
  co_return co_await in_frame(std::move(ctx), "Error resetting touch sensor: ", &vorak::touch_sensor_reset, slave, bits);
}
asio::awaitable<Status> touch_sensor_calibrate(CtxHandle ctx, std::uint8_t slave, std::uint8_t bits) {
  co_return co_await in_frame(std::move(ctx), "Error calibrating touch sensor: ", &vorak::touch_sensor_calibrate, slave,
                              bits);
}
asio::awaitable<Result<ActionSequence>> get_action_sequence(CtxHandle ctx, std::uint8_t slave, ActionSequenceId id) {
  co_return co_await in_frame(std::move(ctx), "Error getting action sequence item: ", &vorak::get_action_sequence, slave,
                              id);
}
asio::awaitable<Status> run_action_sequence(CtxHandle ctx, std::uint8_t slave, ActionSequenceId id) {
  co_return co_await in_frame(std::move(ctx), "Error running action sequence: ", &vorak::run_action_sequence, slave, id);
}
asio::awaitable<Status> transfer_action_sequence(CtxHandle ctx, std::uint8_t slave, ActionSequenceId id,
                                                 std::vector<ActionRow> rows) {
  co_return co_await in_frame(std::move(ctx), "Error transferring action sequence: ", &vorak::transfer_action_sequence,
                              slave, id, std::move(rows));
}
asio::awaitable<Status> factory_set_key(CtxHandle ctx, std::uint8_t slave, std::string key) {
  co_return co_await in_frame(std::move(ctx), "Error setting key: ", &vorak::factory_set_key, slave, std::move(key));
}
asio::awaitable<Status> factory_set_stall_currents(CtxHandle ctx, std::uint8_t slave, ForceLevel level,
                                                   std::vector<std::uint16_t> currents) {
  co_return co_await in_frame(std::move(ctx), "Error setting finger currents: ", &vorak::factory_set_stall_currents,
                              slave, level, std::move(currents));
}
asio::awaitable<Status> factory_set_finger_pwms(CtxHandle ctx, std::uint8_t slave, ForceLevel level,
                                                std::vector<std::uint16_t> pwms) {
  co_return co_await in_frame(std::move(ctx), "Error setting finger pwms: ", &vorak::factory_set_finger_pwms, slave,
                              level, std::move(pwms));
}
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(CtxHandle ctx, std::uint8_t slave,
                                                                            ForceLevel level) {
  co_return co_await in_frame(std::move(ctx), "Error getting finger pwms: ", &vorak::factory_get_finger_pwms, slave,
                              level);
}

asio::awaitable<Status> start_dfu(CtxHandle ctx, std::uint8_t slave, std::string path, std::uint64_t wait_secs,
                                  DfuStateCallback state_cb, DfuProgressCallback progress_cb) {
  co_return co_await in_frame(std::move(ctx), "Error starting DFU: ", &vorak::start_dfu, slave, std::move(path),
                              wait_secs, std::move(state_cb), std::move(progress_cb));
}

std::uint32_t baud_of(Baudrate code) noexcept {
  switch (code) {
    case Baudrate::Baud115200: return 115200;
    case Baudrate::Baud57600: return 57600;
    case Baudrate::Baud19200: return 19200;
    case Baudrate::Baud460800: return 460800;
  }
  return 115200;
}

Result<CtxHandle> open_client(std::string port_name, std::uint32_t baud, std::uint8_t slave) {
  auto ctx = modbus::open_modbus_ctx(std::move(port_name), baud, slave);
  if (!ctx) return Error("Failed to open Modbus context: " + ctx.error().full_text());
  return modbus::make_ctx_handle(std::move(*ctx));
}

asio::awaitable<Result<CtxHandle>> modbus_open(std::string port_name, Baudrate baudrate, std::uint8_t slave) {
  auto ctx = modbus::open_modbus_ctx(std::move(port_name), baud_of(baudrate), slave);
  if (!ctx) {
    const std::string text = ctx.error().full_text();
    QZ_ERROR(kModuleTarget, "Failed to open Modbus: {}", text);
    co_return Error("Failed to open Modbus context: " + text);
  }
  co_return modbus::make_ctx_handle(std::move(*ctx));
}

asio::awaitable<Status> modbus_close(CtxHandle ctx) {
  auto locked = co_await ctx->lock();
  auto closed = co_await modbus::close_modbus_ctx(locked.ctx());
  if (closed) co_return closed;
  const std::string text = closed.error().full_text();
  QZ_ERROR(kModuleTarget, "Failed to close Modbus: {}", text);
  co_return Error("Failed to close Modbus context: " + text);
}

}  // namespace qz::vorak::client
