// PySerialStream of the root module: a device that speaks framed messages on a serial line.
#include "python/binder/builder.h"
#include "python/py_msg_parser.h"
#include "python/py_serial.h"
#include "python/registry.h"

namespace qz::py {
namespace {

// Only builds the handle from the name and rate; the port is opened by start_data_stream, so a bad
// name surfaces there, not here.
PySerialStream make_serial_stream(CString port_name, std::uint32_t baudrate) {
  return PySerialStream{serial::SerialPortHandle(std::move(port_name), baudrate)};
}

// Passes the dereferenced Python parser to the shared start, which clones it, so later changes to
// the Python parser do not reach the running stream.
Pinned<void> start_data_stream(const PySerialStream& self, MutArg<MessageParser> py_parser) {
  return start_serial_data_stream(self.handle, *py_parser);
}

// The bytes are taken as an owned vector and moved into the write body, so they outlive the Python
// call while the write runs on the handle's executor.
Pinned<void> write_data(const PySerialStream& self, std::vector<std::uint8_t> data) {
  return pinned_write(self.handle.executor(), serial::serial_write_body(self.handle.slot(), std::move(data)));
}

// Turns a plain asio awaitable into the binder's Awaitable, resolving to an empty Status once the
// write has finished.
Awaitable<void> completed(asio::awaitable<void> write) {
  co_await std::move(write);
  co_return Status{};
}

}  // namespace

// Port name, baudrate and slot are read from the handle at call time and handed to the body run on
// the handle's executor.
Pinned<void> start_serial_data_stream(const serial::SerialPortHandle& handle, const MessageParser& parser) {
  return {handle.executor(), serial::serial_start_data_stream_body(handle.port_name(), handle.baudrate(),
                                                                  handle.slot(), parser.clone())};
}

Pinned<void> pinned_write(asio::any_io_executor executor, asio::awaitable<void> write) {
  return {std::move(executor), completed(std::move(write))};
}

ClassSpec PyClass<PySerialStream>::spec() {
  return ClassBuilder<PySerialStream>("PySerialStream")
      .constructor<&make_serial_stream>({"port_name", "baudrate"})
      .method<&start_data_stream>("start_data_stream", {"py_parser"})
      .method<&write_data>("write_data", {"data"})
      .build();
}

namespace reg {
void add_py_serial_stream(PyObject* m) { add_class<PySerialStream>(m); }
}  // namespace reg

}  // namespace qz::py
