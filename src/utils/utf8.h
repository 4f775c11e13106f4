// The one UTF-8 walk: well-formed sequences only (no overlong forms, no surrogates, nothing above
// U+10FFFF). Validation, lossy decoding and the log literals all step through text with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qz {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One step: a well-formed sequence with its code point, or the longest start of one that breaks
// off (at least one byte), which a lossy reader replaces with one U+FFFD.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// The step at `s` (n >= 1 bytes left).
inline Utf8Step utf8_step(const std::uint8_t* s, std::size_t n) noexcept {
  const std::uint8_t c = s[0];
  if (c < 0x80) return {c, 1, true};
  std::size_t len;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= n) return {kReplacementCharacter, k, false};
    const std::uint8_t b = s[k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {kReplacementCharacter, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

inline Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept {
  return utf8_step(reinterpret_cast<const std::uint8_t*>(s.data()) + i, s.size() - i);
}

// Decoded string fields are checked with it.
inline bool valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Step step = utf8_step(s + i, n - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// `bytes` as text, each broken-off sequence replaced by one U+FFFD (the usual lossy reading).
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qz
