// What the BLE central reports: adapter and link states, scan results and device identity.
#pragma once

#include <cstdint>
#include <string>

#include "utils/enum_def.h"

namespace qz::ble {

#define QZ_ROWS_(X) X(Unknown, 0) X(PoweredOn, 1) X(PoweredOff, 2)
QZ_DEFINE_ENUM(CentralAdapterState, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(Connecting, 0) X(Connected, 1) X(Disconnecting, 2) X(Disconnected, 3)
QZ_DEFINE_ENUM(ConnectionState, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

struct ScanResult {
  std::string id;  // BlueZ object path without "/org/bluez/"
  std::string name;
  std::int16_t rssi = 0;
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
};

struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;

  // BLEDeviceInfo { manufacturer: "...", ... } with every value escaped as a quoted literal.
  std::string debug_text() const;
};

}  // namespace qz::ble
