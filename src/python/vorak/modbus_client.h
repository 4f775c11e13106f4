// PyModbusClient: Python's handle on one Modbus RTU line to the hand.
#pragma once

#include "modbus/modbus_ctx.h"
#include "python/binder/class.h"

namespace qz::py {

// The object holds only the context handle; every operation takes a new reference to it, so the
// line stays open until the object and every operation started from it are gone.
struct PyModbusClient {
  modbus::CtxHandle ctx;
};

QZ_DECLARE_PROCESS_BOUND_PY_CLASS(PyModbusClient);

}  // namespace qz::py
