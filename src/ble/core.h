// The central's events: one process-wide slot per kind, set by the Python layer when a callback is
// registered. The central's tasks emit into the slots (has() asks whether an event would reach a
// target, pause() stops delivery until the next setter call); nothing is locked while a target runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ble/types.h"
#include "callback/slot.h"

namespace qz::ble::core {

// One row per kind: its name, then the values it carries. The `ble` module has a setter
// `set_<name>_callback` for every row, whose callable gets the values as the binder converts them
// (an enumeration as its row value, a byte span as bytes, a record as an object of its class).
#define QZ_BLE_EVENTS(X)                                                     \
  X(adapter_state, CentralAdapterState)                                      \
  X(device_discovered, const std::string& /*id*/, ScanResult)                \
  X(scan_result, const std::string& /*id*/, ScanResult)                      \
  X(connection_state, const std::string& /*id*/, ConnectionState)            \
  X(received_data, const std::string& /*id*/, std::span<const std::uint8_t>) \
  X(battery_level, const std::string& /*id*/, std::uint8_t)                  \
  X(device_info, const std::string& /*id*/, BLEDeviceInfo)

struct Events {
#define QZ_BLE_SLOT_(name, ...) callback::Slot<__VA_ARGS__> name{callback::kProcessWide};
  QZ_BLE_EVENTS(QZ_BLE_SLOT_)
#undef QZ_BLE_SLOT_
};
Events& events();

// The two kinds whose events the central also logs (target qz_device_sdk::ble::core), emitted with
// their record. Every other kind is emitted into its slot directly: events().<name>.emit(...).
void run_adapter_state_callback(CentralAdapterState state);
void run_connection_state_callback(const std::string& id, ConnectionState state);

}  // namespace qz::ble::core
