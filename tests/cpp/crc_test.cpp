/*
 * Checks crc32_words and crc16_modbus against fixed values, and against bit-at-a-time definitions
 * at every length from 0 to 67 bytes. It also checks that the CRC-16 of any span follows from the
 * running registers at the span's two ends, through crc16_update and crc16_zeros.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "utils/crc.h"

namespace qz {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct CheckCase {
  const char* name;
  std::string_view input;
  std::uint32_t crc32;
  std::uint16_t crc16;
};

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, Values) {
  EXPECT_EQ(crc32_words(bytes(GetParam().input)), GetParam().crc32);
  EXPECT_EQ(crc16_modbus(bytes(GetParam().input)), GetParam().crc16);
}

// Neither CRC applies a final XOR, so empty input returns the start register unchanged;
// partial_word ends in a word of only three bytes.
INSTANTIATE_TEST_SUITE_P(Crc, Check,
                         ::testing::Values(CheckCase{"empty", "", 0xFFFFFFFFu, 0xFFFF},
                                           CheckCase{"check_string", "123456789", 0xAFF19057u, 0x4B37},
                                           CheckCase{"two_words", "12345678", 0xFEFC54F9u, 0x37DD},
                                           CheckCase{"partial_word", "1234567", 0x1AEBA7A1u, 0x9D73}),
                         [](const auto& i) { return std::string(i.param.name); });

// Bit-at-a-time definitions: the tables and the eight-byte steps must agree with them on every
// length and every alignment of the tail.
std::uint16_t crc16_bitwise(std::span<const std::uint8_t> data) {
  // Reflected form: the low bit decides the XOR, the register starts at 0xFFFF and is not inverted
  // at the end.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::uint32_t crc32_bitwise(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  // Data is taken as little-endian 32-bit words, with a short last word zero-filled in its high
  // bytes; each word is shifted out most significant bit first.
  for (std::size_t at = 0; at < data.size(); at += 4) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4 && at + i < data.size(); ++i) word |= std::uint32_t{data[at + i]} << (8 * i);
    crc ^= word;
    for (int i = 0; i < 32; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(Crc, MatchesBitwiseDefinitionAtEveryLength) {
  std::vector<std::uint8_t> data(67);
  std::uint32_t x = 0x12345678;
  // A fixed linear congruential sequence, so every run checks the same bytes; 67 lengths cover
  // several whole eight-byte steps and every tail length.
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    std::span<const std::uint8_t> s(data.data(), n);
    EXPECT_EQ(crc16_modbus(s), crc16_bitwise(s)) << n;
    EXPECT_EQ(crc32_words(s), crc32_bitwise(s)) << n;
  }
}

// A span's CRC-16 from the registers at its two ends, for spans short and long, at any offset,
// and beyond the largest frame.
TEST(Crc, SpanFromTheRegistersAtItsEnds) {
  std::vector<std::uint8_t> data(140000);
  std::uint32_t x = 0x9E3779B9;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  const std::span<const std::uint8_t> all(data);
  // reg(i) is the CRC-16 register after the first i bytes, starting from 0xFFFF.
  const auto reg = [&](std::size_t i) { return crc16_update(0xFFFF, all.first(i)); };
  for (const auto& [i, j] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {5, 5}, {0, 1}, {3, 20}, {17, 33}, {11, 65546 + 11}, {1, 131073}, {7, 140000}}) {
    // By CRC linearity, the register at j equals the span's own CRC XOR the start-state difference
    // reg(i)^0xFFFF carried through j-i zero bytes. The pairs with lengths 65546, 131072 and
    // 139993 go past 65535.
    EXPECT_EQ(reg(j) ^ crc16_zeros(reg(i) ^ 0xFFFF, j - i), crc16_modbus(all.subspan(i, j - i))) << i << ".." << j;
    // Resuming from reg(i) over the span must land on reg(j), so a register can be carried across
    // chunks.
    EXPECT_EQ(crc16_update(reg(i), all.subspan(i, j - i)), reg(j));
  }
}

}  // namespace
}  // namespace qz
