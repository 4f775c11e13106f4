// The root module's serial port listing.
#include "python/binder/builder.h"
#include "python/registry.h"
#include "serial/serialport.h"

namespace qz::py {
namespace {

Bytes available_usb_ports(std::uint16_t vid, std::uint16_t pid) {
  const std::string json = serial::available_usb_ports(vid, pid);
  return Bytes{{json.begin(), json.end()}};
}

}  // namespace

namespace reg {
void add_available_usb_ports(PyObject* m) {
  add_function(m, function_def<&available_usb_ports>("available_usb_ports", {"vid", "pid"}));
}
}  // namespace reg
}  // namespace qz::py
