/*
 * Computes table-driven CRCs. The CRC-16 shifts right with 0xA001, starts at 0xFFFF and handles
 * sixteen bytes a step. It can be continued from any register, or advanced over a run of zero
 * bytes in logarithmic steps through precomputed linear maps. The CRC-32 shifts left with
 * 0x04C11DB7, starts at all ones and has no final inversion. It reads the data as little-endian
 * 32-bit words and feeds each word most significant byte first, with the tail zero-extended.
 */
#include "utils/crc.h"

#include <array>
#include <cstddef>

namespace qz {
namespace {

using Tables16 = std::array<std::array<std::uint16_t, 256>, 16>;
using Tables32 = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[k][b]: the register after byte b followed by k zero bytes (slicing-by-16 for CRC-16,
// slicing-by-8 for CRC-32).
constexpr Tables16 make_crc16_tables() {
  Tables16 t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    // Eight single-bit steps give the register for one input byte.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    t[0][i] = crc;
  }
  // Each further table pushes the previous result through one more zero byte.
  for (std::size_t k = 1; k < t.size(); ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}

constexpr Tables32 make_crc32_tables() {
  Tables32 t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    t[0][i] = crc;
  }
  // Same extension for the left-shifting CRC-32, taking the top byte each time.
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables16 kCrc16 = make_crc16_tables();
constexpr Tables32 kCrc32 = make_crc32_tables();

// Assembles the word from bytes, so the result does not depend on host byte order.
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One 32-bit word through the register, most significant byte first.
inline std::uint32_t crc32_word(std::uint32_t crc, std::uint32_t word) noexcept {
  // Each of the word's four bytes is followed by 3, 2, 1 or 0 further bytes, which picks the
  // table.
  const std::uint32_t v = crc ^ word;
  return kCrc32[3][v >> 24] ^ kCrc32[2][(v >> 16) & 0xFF] ^ kCrc32[1][(v >> 8) & 0xFF] ^ kCrc32[0][v & 0xFF];
}

// Both entry points run this loop in place: a call on the way costs a short frame's checksum a few
// percent.
[[gnu::always_inline]] inline std::uint16_t crc16_run(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 16; n -= 16, p += 16) {
    // The 16-bit register overlaps the first two bytes; those are followed by fifteen and fourteen
    // bytes, hence tables 15 and 14.
    const std::uint16_t v = crc ^ static_cast<std::uint16_t>(p[0] | p[1] << 8);
    crc = kCrc16[15][v & 0xFF] ^ kCrc16[14][v >> 8] ^ kCrc16[13][p[2]] ^ kCrc16[12][p[3]] ^ kCrc16[11][p[4]] ^
          kCrc16[10][p[5]] ^ kCrc16[9][p[6]] ^ kCrc16[8][p[7]] ^ kCrc16[7][p[8]] ^ kCrc16[6][p[9]] ^
          kCrc16[5][p[10]] ^ kCrc16[4][p[11]] ^ kCrc16[3][p[12]] ^ kCrc16[2][p[13]] ^ kCrc16[1][p[14]] ^
          kCrc16[0][p[15]];
  }
  // The remaining zero to fifteen bytes go one at a time.
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16[0][(crc ^ *p) & 0xFF]);
  return crc;
}

}  // namespace

// No final XOR is applied; empty data gives 0xFFFF.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) noexcept { return crc16_run(0xFFFF, data); }

// Running the same loop makes crc16_update(crc16_modbus(a), b) equal to crc16_modbus of a followed
// by b.
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept { return crc16_run(crc, data); }

namespace {

// Columns of the register's map over 2^k zero bytes: kZeros16[k][c] is bit c's image.
using ZeroMaps16 = std::array<std::array<std::uint16_t, 16>, 17>;

// The zero-byte step is linear over GF(2), so the image is the XOR of the columns of the set bits.
constexpr std::uint16_t map_register(const std::array<std::uint16_t, 16>& map, std::uint16_t reg) noexcept {
  std::uint16_t out = 0;
  for (int c = 0; c < 16; ++c)
    if (reg >> c & 1) out ^= map[static_cast<std::size_t>(c)];
  return out;
}

constexpr ZeroMaps16 make_zero_maps16() {
  ZeroMaps16 m{};
  for (int c = 0; c < 16; ++c) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << c);
    // Column c is one zero-byte step applied to a register holding only bit c.
    m[0][static_cast<std::size_t>(c)] = static_cast<std::uint16_t>((bit >> 8) ^ kCrc16[0][bit & 0xFF]);
  }
  // Map k is map k-1 applied twice, covering 2^k zero bytes.
  for (std::size_t k = 1; k < m.size(); ++k)
    for (std::size_t c = 0; c < 16; ++c) m[k][c] = map_register(m[k - 1], m[k - 1][c]);
  return m;
}

constexpr ZeroMaps16 kZeros16 = make_zero_maps16();

}  // namespace

// Applies the maps for the set bits of n: n = 5 applies maps 0 and 2, for one zero byte and then
// four.
std::uint16_t crc16_zeros(std::uint16_t crc, std::size_t n) noexcept {
  for (std::size_t k = 0; n != 0; ++k, n >>= 1) {
    // Past seventeen maps, n << k is the count still left, since the low bits are already applied.
    if (k == kZeros16.size()) {  // beyond any frame: one byte at a time from here
      for (std::size_t rest = n << k; rest > 0; --rest) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16[0][crc & 0xFF]);
      return crc;
    }
    if (n & 1) crc = map_register(kZeros16[k], crc);
  }
  return crc;
}

// Eight bytes a step; the first word goes through tables 7 to 4 because four more bytes follow it.
std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t v = crc ^ load_le32(p);
    const std::uint32_t w = load_le32(p + 4);
    crc = kCrc32[7][v >> 24] ^ kCrc32[6][(v >> 16) & 0xFF] ^ kCrc32[5][(v >> 8) & 0xFF] ^ kCrc32[4][v & 0xFF] ^
          kCrc32[3][w >> 24] ^ kCrc32[2][(w >> 16) & 0xFF] ^ kCrc32[1][(w >> 8) & 0xFF] ^ kCrc32[0][w & 0xFF];
  }
  if (n >= 4) {
    crc = crc32_word(crc, load_le32(p));
    n -= 4;
    p += 4;
  }
  if (n > 0) {  // zero-extended last group
    std::uint32_t word = 0;
    // Three leftover bytes 01 02 03 make the word 0x00030201, which is fed like a full word.
    for (std::size_t i = 0; i < n; ++i) word |= std::uint32_t{p[i]} << (8 * i);
    crc = crc32_word(crc, word);
  }
  return crc;
}

}  // namespace qz
