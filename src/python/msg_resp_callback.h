// A Python object as the native message-response callback.
#pragma once

#include <memory>

#include "callback/msg_resp_callback.h"
#include "python/py.h"

namespace qz::py {

// Calls `func` with the interpreter lock held and two str arguments (device id, JSON text); its
// result is dropped. An exception it raises (a non-callable's TypeError included) is logged at
// Error as "Error calling callback: " with its debug text, and goes no further. Any object is
// accepted.
std::shared_ptr<const MsgRespCallback> python_msg_resp_callback(Ref func);

}  // namespace qz::py
