/*
 * Converts between 128-bit UUIDs and their text. parse_uuid strips braces or the urn prefix,
 * chooses the hyphenated or plain-digit reading by length, and fills the bytes through
 * read_digits, which also describes the first bad character. uuid_from takes only the 36-character
 * hyphenated form and drops that description. text writes the bytes back out in lower case.
 */
#include "ble/uuid.h"

#include <fmt/format.h>

namespace qz::ble {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, hyphens only after digits 8, 12, 16 and 20 when `hyphenated`. Returns the failure.
std::optional<std::string> read_digits(std::string_view s, bool hyphenated, Uuid& out) {
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The hyphen checks use text indices 8, 13, 18 and 23, where the digit count has reached 8,
    // 12, 16 and 20.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return fmt::format("expected '-' at position {}, found '{}'", i, c);
      continue;
    }
    const int v = hex_digit(c);
    if (v < 0) return fmt::format("invalid character '{}' at position {}, expected a hexadecimal digit", c, i);
    // An even digit count starts a byte with its high nibble, and an odd one ORs in the low
    // nibble: the digits "a3" give 0xa0, then 0xa3.
    if (digit % 2 == 0)
      out.bytes[digit / 2] = std::uint8_t(v << 4);
    else
      out.bytes[digit / 2] |= std::uint8_t(v);
    ++digit;
  }
  return std::nullopt;
}

}  // namespace

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 yields the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

Result<Uuid> parse_uuid(std::string_view text) {
  Uuid u;
  std::string_view body = text;
  bool hyphenated = true;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    body = text.substr(9);
  } else if (text.size() == 32) {
    hyphenated = false;
  } else if (text.size() != 36) {
    return Error(fmt::format("invalid UUID \"{}\": expected 32 hexadecimal digits, alone or as 8-4-4-4-12 (also in "
                             "braces or after urn:uuid:), found {} characters",
                             text, text.size()));
  }
  if (auto why = read_digits(body, hyphenated, u)) return Error(fmt::format("invalid UUID \"{}\": {}", text, *why));
  return u;
}

std::optional<Uuid> uuid_from(std::string_view text) {
  Uuid u;
  if (text.size() != 36 || read_digits(text, true, u)) return std::nullopt;
  return u;
}

}  // namespace qz::ble
