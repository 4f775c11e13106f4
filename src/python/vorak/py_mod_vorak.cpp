// The functions of the `vorak` module: configuration, opening and closing a hand's line, and the
// list of attached hand adapters.
#include "python/binder/builder.h"
#include "python/registry.h"
#include "python/vorak/line_call.h"
#include "python/vorak/modbus_client.h"
#include "python/vorak/types.h"
#include "serial/serialport.h"
#include "vorak/api.h"
#include "vorak/client.h"

namespace qz::py {
namespace {

void init_config(vorak::VorakFirmwareType fw_type) { vorak::init_config(fw_type); }

Awaitable<PyModbusClient> modbus_open_op(std::string port_name, vorak::Baudrate baudrate, std::uint8_t slave_id) {
  auto ctx = co_await vorak::client::modbus_open(std::move(port_name), baudrate, slave_id);
  if (!ctx) co_return std::move(ctx).error();
  co_return PyModbusClient{std::move(*ctx)};
}
Awaitable<PyModbusClient> modbus_open(CString port_name, vorak::Baudrate baudrate, std::uint8_t slave_id) {
  return modbus_open_op(std::move(port_name), baudrate, slave_id);
}

// On the client's line like its methods, so that a close keeps its place among the client's calls.
LineCall<void> modbus_close(PyModbusClient client) {
  auto ctx = client.ctx;
  return {std::move(ctx), vorak::client::modbus_close(std::move(client.ctx))};
}

Bytes json_bytes(const std::string& text) { return Bytes{{text.begin(), text.end()}}; }

Bytes list_available_ports() { return json_bytes(serial::list_available_ports()); }

}  // namespace

namespace reg {

void add_init_config(PyObject* m) { add_function(m, function_def<&init_config>("init_config", {"fw_type"})); }
void add_modbus_open(PyObject* m) {
  add_function(m, function_def<&modbus_open>("modbus_open", {"port_name", "baudrate", "slave_id"}));
}
void add_modbus_close(PyObject* m) { add_function(m, function_def<&modbus_close>("modbus_close", {"client"})); }
void add_list_available_ports(PyObject* m) {
  add_function(m, function_def<&list_available_ports>("list_available_ports"));
}

}  // namespace reg
}  // namespace qz::py
