// The central's events: one process-wide slot per kind, set by the Python layer when a callback is
// registered. The central's tasks raise events through the runners (or emit into the slots
// directly); nothing is locked while a target runs.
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

// The runners of the kinds whose events carry records of their own or a copied id.
void run_adapter_state_callback(CentralAdapterState state);
void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
void run_connection_state_callback(const std::string& id, ConnectionState state);
inline void run_received_data_callback(const std::string& id, std::span<const std::uint8_t> data) {
  events().received_data.emit(id, data);
}
inline void run_battery_level_callback(const std::string& id, std::uint8_t level) {
  events().battery_level.emit(id, level);
}
inline void run_device_info_callback(const std::string& id, BLEDeviceInfo info) {
  events().device_info.emit(id, std::move(info));
}

inline bool has_device_discovered_callback() { return events().device_discovered.has(); }
inline bool has_scan_result_callback() { return events().scan_result.has(); }
inline bool has_device_info_callback() { return events().device_info.has(); }

// Scan results stop until the next setter call; the registered callables are kept.
inline void remove_scan_result_callback() { events().scan_result.pause(); }
inline void remove_device_discovered_callback() { events().device_discovered.pause(); }

}  // namespace qz::ble::core
