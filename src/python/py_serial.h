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

// Starts one more message stream on the parser at once, then returns the operation that opens the
// handle's port and starts its reader on a copy of the parser; it runs on the port's worker.
Pinned<void> start_serial_data_stream(const serial::SerialPortHandle& handle, const MessageParser& parser);

}  // namespace qz::py
