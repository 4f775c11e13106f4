// The firmware type of the hands this process drives, and the gates every hand operation asks
// before touching a register: whether Modbus operations may run at all and which register map
// (V1 or V2) applies.
#pragma once

#include "proto/vorak/enums.h"

namespace qz::vorak {

// HAND_CONFIG holds one of these behind a mutex, V1Touch until init_config stores another type.
// Each gate reads it afresh and holds the mutex only for that read.
struct HandConfig {
  VorakFirmwareType fw_type = VorakFirmwareType::V1Touch;

  static HandConfig read();
  static void store(VorakFirmwareType fw_type);

  // Asserting gates: throw Panic("assertion failed: Self::is_modbus()") and the like (the texts
  // name the predicates asserted).
  static void assert_modbus();
  static void assert_modbus_v1();
  static void assert_modbus_v2();
  // Plain predicates.
  static bool is_modbus_v1();
  static bool is_modbus_v2();
  static bool is_modbus_v1_touch();
};

}  // namespace qz::vorak
