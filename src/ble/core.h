// The central's events: one process-wide slot per kind, set by the Python layer when a callback is
// registered. The central never calls a target from its own code: it posts each emit into a lane
// (callback/lane.h) with callback::post_emit, the events of the adapter and of its scans into the
// central's lane and a device's into that device's (a row's source says which). The lanes run on the
// central's worker, between its handlers; a callback that holds the worker too long is left to its
// thread and the worker goes on on a new one, so a callback that blocks holds up the later events of
// its own lane and nothing else. has() asks whether an event would reach a target (asked again when
// the emit runs), pause() stops delivery until the next setter call; nothing is locked while a
// target runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ble/types.h"
#include "callback/lane.h"
#include "callback/slot.h"

namespace qz::ble::core {

// Where a kind's events come from: the adapter, its scans, or a device. stop_scan pauses every kind
// of a scan (pause_scan_events).
enum class Source : std::uint8_t { adapter, scan, device };

// One row per kind: its name, its source, then the values it carries. The `ble` module has a setter
// `set_<name>_callback` for every row, whose callable gets the values as the binder converts them
// (an enumeration as its row value, a byte span as bytes, a record as an object of its class).
#define QZ_BLE_EVENTS(X)                                                             \
  X(adapter_state, adapter, CentralAdapterState)                                     \
  X(device_discovered, scan, const std::string& /*id*/, ScanResult)                  \
  X(scan_result, scan, const std::string& /*id*/, ScanResult)                        \
  X(connection_state, device, const std::string& /*id*/, ConnectionState)            \
  X(received_data, device, const std::string& /*id*/, std::span<const std::uint8_t>) \
  X(battery_level, device, const std::string& /*id*/, std::uint8_t)                  \
  X(device_info, device, const std::string& /*id*/, BLEDeviceInfo)

struct Events {
#define QZ_BLE_SLOT_(name, source, ...) callback::Slot<__VA_ARGS__> name{callback::kProcessWide};
  QZ_BLE_EVENTS(QZ_BLE_SLOT_)
#undef QZ_BLE_SLOT_
};
Events& events();

// Stops delivery of every kind whose source is a scan, until its next setter call.
void pause_scan_events();

// The two kinds whose events the central also logs (target qz_device_sdk::ble::core): the record is
// written here, then the emit is posted with callback::post_emit, as every other kind's is where
// the central learns of the event.
void run_adapter_state_callback(callback::Lane& lane, CentralAdapterState state);
void run_connection_state_callback(callback::Lane& lane, const std::string& id, ConnectionState state);

}  // namespace qz::ble::core
