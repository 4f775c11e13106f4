// Test hooks that make values Python code cannot construct: the BLE records and the filter settings.
#include <string>

#include "python/ble/types.h"
#include "python/binder/builder.h"
#include "python/registry.h"
#include "python/signal_settings.h"

namespace qz::py::reg {
namespace {

// Wraps the record as a Python object through create_class_object, the only way tests can obtain
// one, since Python has no constructor for it.
Ref scan_result(std::string id, std::string name, std::int16_t rssi, bool pairing, std::uint8_t battery) {
  return create_class_object(ble::ScanResult{std::move(id), std::move(name), rssi, pairing, battery});
}

// The strings are moved into the record in the same order as the Python keyword names.
Ref ble_device_info(std::string manufacturer, std::string model, std::string serial, std::string hardware,
                    std::string firmware) {
  return create_class_object(ble::BLEDeviceInfo{std::move(manufacturer), std::move(model), std::move(serial),
                                                std::move(hardware), std::move(firmware)});
}

// A filter setting whose fields hold 0.5, 1.5, 2.5, ... in declaration order.
Ref filter(std::string kind) {
  using namespace data_handler;
  // Distinct values in each slot let a test tell whether each attribute name reads its own member
  // rather than a neighbour's.
  if (kind == "LowPassFilter") return create_class_object(LowPassFilter{0.5, 1.5, 2.5, 3.5, 4.5, 5.5});
  if (kind == "HighPassFilter") return create_class_object(HighPassFilter{0.5, 1.5, 2.5, 3.5, 4.5, 5.5});
  if (kind == "BandPassFilter")
    return create_class_object(BandPassFilter{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5});
  if (kind == "BandStopFilter")
    return create_class_object(BandStopFilter{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5});
  // Only the four exact, case-sensitive class names match; any other kind, "lowpassfilter" for
  // example, raises ValueError with the message "no filter lowpassfilter".
  raise(PyExc_ValueError, "no filter " + kind);
}

}  // namespace

// Each keyword list pairs by position with the parameters of its function, so a test can pass
// every argument by keyword.
void add_data_hooks(PyObject* testing) {
  add_function(testing, function_def<&scan_result>(
                            "scan_result", {"id", "name", "rssi", "is_in_pairing_mode", "battery_level"}));
  add_function(testing, function_def<&ble_device_info>(
                            "ble_device_info", {"manufacturer", "model", "serial", "hardware", "firmware"}));
  add_function(testing, function_def<&filter>("filter", {"kind"}));
}

}  // namespace qz::py::reg
