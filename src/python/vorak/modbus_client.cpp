// The methods of PyModbusClient: each converts its arguments, takes a new reference to the
// client's context and hands the hand operation of the same name to the asyncio bridge.
#include "python/vorak/modbus_client.h"

#include "python/binder/builder.h"
#include "python/registry.h"
#include "python/vorak/types.h"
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

}  // namespace

ClassSpec PyClass<PyModbusClient>::spec() {
  return ClassBuilder<PyModbusClient>("PyModbusClient")
      .constructor<&open_client>({"port_name", "baudrate", "slave_id"})
      .method<method<&op::get_device_info>>("get_device_info", {"slave_id"})
      .method<method<&op::get_device_sn>>("get_device_sn", {"slave_id"})
      .method<method<&op::get_device_fw_version>>("get_device_fw_version", {"slave_id"})
      .method<method<&op::get_sku_type>>("get_sku_type", {"slave_id"})
      .method<method<&op::get_serialport_cfg>>("get_serialport_cfg", {"slave_id"})
      .method<method<&op::get_serialport_baudrate>>("get_serialport_baudrate", {"slave_id"})
      .method<method<&op::get_voltage>>("get_voltage", {"slave_id"})
      .method<method<&op::reboot>>("reboot", {"slave_id"})
      .method<method<&op::set_serialport_baudrate>>("set_serialport_baudrate", {"slave_id", "baudrate"})
      .method<method<&op::set_slave_id>>("set_slave_id", {"slave_id", "new_id"})
      .method<method<&op::factory_set_device_sn>>("factory_set_device_sn", {"slave_id", "sn"})
      .method<method<&op::factory_set_sku_type>>("factory_set_sku_type", {"slave_id", "sku_type"})
      .build();
}

namespace reg {
void add_modbus_client(PyObject* m) { add_class<PyModbusClient>(m); }
}  // namespace reg

}  // namespace qz::py
