// The Python classes of what the BLE central reports. ScanResult and BLEDeviceInfo belong to no
// module: their classes are made with their first value.
#pragma once

#include "ble/types.h"
#include "python/binder/class.h"

namespace qz::py {

QZ_DECLARE_PY_CLASS(ble::ScanResult);
QZ_DECLARE_PY_CLASS(ble::BLEDeviceInfo);

}  // namespace qz::py
