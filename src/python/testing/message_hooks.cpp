// Test hooks of the device message protocol: the message-response callback's setter, whose Python
// function the kit's bindings provide.
#include "python/binder/builder.h"
#include "python/msg_resp_callback.h"
#include "python/registry.h"

namespace qz::py::reg {
namespace {

void set_msg_resp_callback_hook(Ref func) { set_msg_resp_callback(python_msg_resp_callback(std::move(func))); }

}  // namespace

void add_message_hooks(PyObject* testing) {
  add_function(testing, function_def<&set_msg_resp_callback_hook>("set_msg_resp_callback", {"func"}));
}

}  // namespace qz::py::reg
