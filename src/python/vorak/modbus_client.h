// PyModbusClient: Python's handle on one Modbus RTU line to the hand.
#pragma once

#include <vector>

#include "modbus/modbus_ctx.h"
#include "python/binder/class.h"

namespace qz::py {

// The object holds only the context handle; every operation takes a new reference to it, so the
// line stays open until the object and every operation started from it are gone.
struct PyModbusClient {
  modbus::CtxHandle ctx;
};

QZ_DECLARE_PROCESS_BOUND_PY_CLASS(PyModbusClient);

// A method of PyModbusClient and the most requests its operation declares (vorak::client::Method).
struct HandMethodRequests {
  const char* name;
  unsigned max_requests;
};
// Every method, in the class's order, read from the binding table itself.
std::vector<HandMethodRequests> hand_method_requests();

}  // namespace qz::py
