// The BLE central's time limits, shortened by the tests; built only with QZ_TEST_HOOKS.
#include <chrono>

#include "ble/lib.h"
#include "python/binder/builder.h"
#include "python/registry.h"

namespace qz::py::reg {
namespace {
void set_ble_services_limit(std::uint32_t ms) { ble::set_services_resolved_limit(std::chrono::milliseconds(ms)); }
}  // namespace

void add_ble_hooks(PyObject* testing) {
  add_function(testing, function_def<&set_ble_services_limit>("set_ble_services_limit", {"ms"}));
}

}  // namespace qz::py::reg
