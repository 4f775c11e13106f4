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

// The operation that writes `data` whole through the handle's port once a start has opened it
// (before that it writes nothing); a write error is logged, never raised.
Pinned<void> serial_write(const serial::SerialPortHandle& handle, std::vector<std::uint8_t> data);

}  // namespace qz::py
