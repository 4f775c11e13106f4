// PySerialStream, and the start that the kit's device class shares with it.
#pragma once

#include "python/binder/class.h"
#include "python/bridge.h"
#include "serial/serial_stream.h"

namespace qz::py {

struct PySerialStream {
  serial::SerialPortHandle handle;
};

QZ_DECLARE_PROCESS_BOUND_PY_CLASS(PySerialStream);

// The operation that opens the handle's port, starts the parser's message stream (the parser's one
// task: an earlier one is taken over) and the port's reader on a copy of the parser; it runs on
// the port's worker. A failed open starts and changes nothing.
Pinned<void> start_serial_data_stream(const serial::SerialPortHandle& handle, const MessageParser& parser);

// A write through a port slot (serial_write_body) as an operation that resolves to (): the write
// runs on `executor`, the port's worker; before a start it writes nothing, and a write error is
// logged, never raised.
Pinned<void> pinned_write(asio::any_io_executor executor, asio::awaitable<void> write);

}  // namespace qz::py
