// The central's events: one process-wide slot per kind, set by the Python layer when a callback is
// registered. The central never emits from its own code: it posts each emit into a lane
// (callback/lane.h), the adapter's events (adapter state, discovered devices, scan results) into the
// central's lane and a device's (connection state, device information, data, battery level) into
// that device's. The lanes run on the central's worker, between its handlers; a callback that holds
// the worker too long is left to its thread and the worker goes on on a new one, so a callback that
// blocks holds up the later events of its own lane and nothing else. has() asks whether an event
// would reach a target (asked again when the emit runs), pause() stops delivery until the next
// setter call; nothing is locked while a target runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ble/types.h"
#include "callback/lane.h"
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

// The two kinds whose events the central also logs (target qz_device_sdk::ble::core), posted with
// their record, which is written here. Every other kind is posted with
// callback::post_emit(lane, events().<name>, ...).
void run_adapter_state_callback(callback::Lane& lane, CentralAdapterState state);
void run_connection_state_callback(callback::Lane& lane, const std::string& id, ConnectionState state);

}  // namespace qz::ble::core
