/*
 * Converts between text and 16-bit registers that hold two bytes each, high byte first. Unpacking
 * drops the trailing zero bytes and turns each byte into the character of that code, written as
 * UTF-8. Packing pads short input to ten words.
 */
#include "utils/convert.h"

#include <algorithm>

namespace qz {
namespace {

void append_latin1(std::string& out, std::uint8_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // Bytes from 0x80 up take two UTF-8 bytes: 0xE9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string registers_to_string(std::span<const std::uint16_t> words) {
  // Trailing NUL characters go, so stop at the last non-zero byte.
  std::size_t bytes = 2 * words.size();
  // Even byte indexes read a word's high byte, odd ones its low byte.
  auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(i % 2 == 0 ? words[i / 2] >> 8 : words[i / 2]); };
  while (bytes > 0 && byte_at(bytes - 1) == 0) --bytes;
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i) append_latin1(out, byte_at(i));
  return out;
}

std::vector<std::uint16_t> bytes_to_u16_be(std::string_view bytes) {
  std::vector<std::uint16_t> words;
  // At least ten words are reserved because the result is padded to ten.
  words.reserve(std::max<std::size_t>(10, (bytes.size() + 1) / 2));
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto hi = static_cast<std::uint8_t>(bytes[i]);
    const auto lo = i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) : std::uint8_t{0};
    words.push_back(static_cast<std::uint16_t>((hi << 8) | lo));
  }
  if (words.size() < 10) words.resize(10, 0);
  return words;
}

}  // namespace qz
