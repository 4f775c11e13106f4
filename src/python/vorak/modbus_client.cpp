// The methods of PyModbusClient: each converts its arguments, takes a new reference to the
// client's context and hands the hand operation of the same name to the asyncio bridge.
#include "python/vorak/modbus_client.h"

#include <algorithm>

#include "python/binder/builder.h"
#include "python/registry.h"
#include "python/vorak/types.h"
#include "utils/log.h"
#include "vorak/client.h"

namespace qz::py {
namespace {

namespace op = vorak::client;

// A method from an operation of the frame: self gives the context, the rest passes through. The
// operation runs on the worker that serves the client's line.
template <auto Op>
struct Method;
template <class T, class... A, asio::awaitable<T> (*Op)(modbus::CtxHandle, std::uint8_t, A...)>
struct Method<Op> {
  static Pinned<typename T::value_type> call(const PyModbusClient& self, std::uint8_t slave_id, A... args) {
    return {self.ctx->executor(), Op(self.ctx, slave_id, std::move(args)...)};
  }
};
template <auto Op>
constexpr auto method = &Method<Op>::call;

// The constructor opens the port on the calling thread: nothing waits for a worker while this
// thread holds the interpreter lock.
PyModbusClient open_client(std::string port_name, std::uint32_t baudrate, std::uint8_t slave_id) {
  auto ctx = op::open_client(std::move(port_name), baudrate, slave_id);
  if (!ctx) raise(PyExc_RuntimeError, ctx.error().message);
  return PyModbusClient{std::move(*ctx)};
}

// Rows go to the hand as given; each must hold exactly the 20 words of one step.
std::vector<vorak::ActionRow> to_action_rows(std::vector<std::vector<std::uint16_t>> sequences) {
  std::vector<vorak::ActionRow> rows(sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    if (sequences[i].size() != vorak::kActionRowWords) {
      constexpr const char* kText = "Each sequence must have exactly 20 elements";
      QZ_ERROR(op::kClientTarget, "{}", kText);
      raise(PyExc_RuntimeError, kText);
    }
    std::copy(sequences[i].begin(), sequences[i].end(), rows[i].begin());
  }
  return rows;
}

Pinned<void> transfer_action_sequence(const PyModbusClient& self, std::uint8_t slave_id,
                                      vorak::ActionSequenceId action_id,
                                      std::vector<std::vector<std::uint16_t>> sequences) {
  auto rows = to_action_rows(std::move(sequences));
  return {self.ctx->executor(), op::transfer_action_sequence(self.ctx, slave_id, action_id, std::move(rows))};
}

}  // namespace

ClassSpec PyClass<PyModbusClient>::spec() {
  return ClassBuilder<PyModbusClient>("PyModbusClient")
      .constructor<&open_client>({"port_name", "baudrate", "slave_id"})
      .method<method<&op::get_device_info>>("get_device_info", {"slave_id"})
      .method<method<&op::get_device_sn>>("get_device_sn", {"slave_id"})
      .method<method<&op::get_device_fw_version>>("get_device_fw_version", {"slave_id"})
      .method<method<&op::get_touch_sensor_enabled>>("get_touch_sensor_enabled", {"slave_id"})
      .method<method<&op::get_touch_sensor_fw_versions>>("get_touch_sensor_fw_versions", {"slave_id"})
      .method<method<&op::get_sku_type>>("get_sku_type", {"slave_id"})
      .method<method<&op::get_serialport_cfg>>("get_serialport_cfg", {"slave_id"})
      .method<method<&op::get_serialport_baudrate>>("get_serialport_baudrate", {"slave_id"})
      .method<method<&op::get_voltage>>("get_voltage", {"slave_id"})
      .method<method<&op::get_touch_sensor_raw_data>>("get_touch_sensor_raw_data", {"slave_id"})
      .method<method<&op::get_touch_sensor_status>>("get_touch_sensor_status", {"slave_id"})
      .method<method<&op::get_action_sequence>>("get_action_sequence", {"slave_id", "action_id"})
      .method<method<&op::run_action_sequence>>("run_action_sequence", {"slave_id", "action_id"})
      .method<&transfer_action_sequence>("transfer_action_sequence", {"slave_id", "action_id", "sequences"})
      .method<method<&op::reboot>>("reboot", {"slave_id"})
      .method<method<&op::set_serialport_baudrate>>("set_serialport_baudrate", {"slave_id", "baudrate"})
      .method<method<&op::set_slave_id>>("set_slave_id", {"slave_id", "new_id"})
      .method<method<&op::touch_sensor_setup>>("touch_sensor_setup", {"slave_id", "bits"})
      .method<method<&op::touch_sensor_reset>>("touch_sensor_reset", {"slave_id", "bits"})
      .method<method<&op::touch_sensor_calibrate>>("touch_sensor_calibrate", {"slave_id", "bits"})
      .method<method<&op::factory_set_key>>("factory_set_key", {"slave_id", "key"}, "Factory Functions")
      .method<method<&op::factory_set_device_sn>>("factory_set_device_sn", {"slave_id", "sn"})
      .method<method<&op::factory_set_sku_type>>("factory_set_sku_type", {"slave_id", "sku_type"})
      .method<method<&op::factory_set_stall_currents>>("factory_set_stall_currents", {"slave_id", "level", "currents"})
      .method<method<&op::factory_set_finger_pwms>>("factory_set_finger_pwms", {"slave_id", "level", "pwms"})
      .method<method<&op::factory_get_finger_pwms>>("factory_get_finger_pwms", {"slave_id", "level"})
      .build();
}

namespace reg {
void add_modbus_client(PyObject* m) { add_class<PyModbusClient>(m); }
}  // namespace reg

}  // namespace qz::py
