// A Python object as the native message-response callback.
#pragma once

#include <memory>

#include "callback/msg_resp_callback.h"
#include "python/py.h"

namespace qz::py {

// Calls `func` with the interpreter lock held and two str arguments (device id, JSON text); its
// result is dropped, and so is an exception it raises, without a trace. Any object is accepted.
std::shared_ptr<const MsgRespCallback> python_msg_resp_callback(Ref func);

}  // namespace qz::py
