// The firmware type of the hands this process drives, and the gates every hand operation asks
// before touching a register: whether Modbus operations may run at all and which register map
// (V1 or V2) applies.
#pragma once

#include <cstdint>

namespace qz::vorak {

// Firmware type values: RS485Protobuf 0, V1Standard 1, V1Touch 2, V2Standard 3.
inline constexpr std::uint8_t kFwRs485Protobuf = 0;
inline constexpr std::uint8_t kFwV1Standard = 1;
inline constexpr std::uint8_t kFwV1Touch = 2;
inline constexpr std::uint8_t kFwV2Standard = 3;

// HAND_CONFIG holds one of these behind a mutex, V1Touch until init_config stores another type.
// Each gate reads it afresh and holds the mutex only for that read.
struct HandConfig {
  std::uint8_t fw_type = kFwV1Touch;

  static HandConfig read();
  static void store(std::uint8_t fw_type);

  // Asserting gates: throw Panic("assertion failed: Self::is_modbus()") and the like.
  static void is_modbus();
  static void assert_modbus_v1();
  static void assert_modbus_v2();
  // Plain predicates.
  static bool is_modbus_v1();
  static bool is_modbus_v2();
  static bool is_modbus_v1_touch();
};

}  // namespace qz::vorak
