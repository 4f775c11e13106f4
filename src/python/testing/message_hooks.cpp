// Test hooks of the kit's data path: emptying the message-response callback's slot (Python can
// only replace it) and the number of packets each sample buffer's limit has pushed out.
#include "python/binder/builder.h"
#include "python/registry.h"
#include "uvo/msg_resp_callback.h"
#include "uvo/sample_buffer.h"

namespace qz::py::reg {
namespace {

void clear_msg_resp_callback() { kit_slots().msg_resp.clear(); }

std::uint64_t buffer_dropped(std::string kind) {
  if (kind == "flex") return flex_buffer().dropped();
  if (kind == "afe") return afe_buffer().dropped();
  if (kind == "imu") return imu_buffer().dropped();
  if (kind == "mag") return mag_buffer().dropped();
  raise(PyExc_ValueError, "no buffer " + kind);
}

}  // namespace

void add_message_hooks(PyObject* testing) {
  add_function(testing, function_def<&clear_msg_resp_callback>("clear_msg_resp_callback"));
  add_function(testing, function_def<&buffer_dropped>("buffer_dropped", {"kind"}));
}

}  // namespace qz::py::reg
