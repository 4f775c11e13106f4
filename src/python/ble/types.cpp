// The BLE central's adapter and link states, scan results and device identity as Python classes.
#include "python/ble/types.h"

#include "python/binder/enum_class.h"
#include "python/registry.h"

namespace qz::py {

using namespace ble;

ClassSpec PyClass<ScanResult>::spec() {
  using S = ScanResult;
  return ClassBuilder<S>("ScanResult")
      .fields<&S::id, &S::name, &S::rssi, &S::is_in_pairing_mode, &S::battery_level>(
          {{"id"}, {"name"}, {"rssi"}, {"is_in_pairing_mode"}, {"battery_level"}})
      .build();
}

ClassSpec PyClass<BLEDeviceInfo>::spec() {
  using D = BLEDeviceInfo;
  return ClassBuilder<D>("BLEDeviceInfo")
      .fields<&D::manufacturer, &D::model, &D::serial, &D::hardware, &D::firmware>(
          {{"manufacturer"}, {"model"}, {"serial"}, {"hardware"}, {"firmware"}})
      .build();
}

namespace reg {

void add_central_adapter_state(PyObject* m) { add_class<CentralAdapterState>(m); }
void add_connection_state(PyObject* m) { add_class<ConnectionState>(m); }

}  // namespace reg
}  // namespace qz::py
