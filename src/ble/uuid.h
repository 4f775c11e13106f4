// 128-bit UUIDs as BlueZ and the scan filter use them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace qz::ble {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Ordered as one big-endian 128-bit number.
  auto operator<=>(const Uuid&) const = default;

  // The hyphenated lower-case form, 8-4-4-4-12.
  std::string text() const;

  // A 16-bit Bluetooth SIG number in the Bluetooth base UUID.
  static constexpr Uuid sig(std::uint16_t n) {
    Uuid u{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
    u.bytes[2] = std::uint8_t(n >> 8);
    u.bytes[3] = std::uint8_t(n);
    return u;
  }
};

// Hyphenated, in braces, after "urn:uuid:", or 32 digits alone; digits of either case.
Result<Uuid> parse_uuid(std::string_view text);
// The same without a description of the failure (BlueZ's texts).
std::optional<Uuid> uuid_from(std::string_view text);

}  // namespace qz::ble
