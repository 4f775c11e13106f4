/*
 * Checks two conversions between 16-bit register words and bytes. registers_to_string reads each
 * word high byte first, keeps inner NULs but drops trailing ones, and writes each byte, read as
 * Latin-1, as UTF-8. bytes_to_u16_be packs bytes two to a word, high byte first, puts an odd last
 * byte in the high half and pads the result to ten words.
 */
#include <gtest/gtest.h>

#include "utils/convert.h"

namespace qz {
namespace {

struct TextCase {
  const char* name;
  std::vector<std::uint16_t> words;
  std::string text;
};

class RegistersToString : public ::testing::TestWithParam<TextCase> {};

TEST_P(RegistersToString, Text) { EXPECT_EQ(registers_to_string(GetParam().words), GetParam().text); }

// Worked cases: 0x5631 gives 'V' then '1'. 0x00E9 keeps its leading NUL, since only trailing NULs
// go, and 0xE9 becomes two UTF-8 bytes. 0xC3A9 splits into C3 and A9, each read as Latin-1 and
// written as two UTF-8 bytes, giving four.
INSTANTIATE_TEST_SUITE_P(
    Convert, RegistersToString,
    ::testing::Values(TextCase{"version", {0x5631, 0x2E30, 0x0000}, "V1.0"},
                      TextCase{"inner_nul_stays", {0x4100, 0x4200}, std::string("A\0B", 3)},
                      TextCase{"latin1_after_nul", {0x00E9}, std::string("\0\xC3\xA9", 3)},
                      TextCase{"all_zero", {0x0000, 0x0000}, ""},
                      TextCase{"empty", {}, ""},
                      TextCase{"high_byte_only", {0x4142, 0x4300, 0x0000}, "ABC"},
                      TextCase{"utf8_bytes_read_back_as_latin1", {0xC3A9}, "\xC3\x83\xC2\xA9"}),
    [](const auto& i) { return std::string(i.param.name); });

struct WordsCase {
  const char* name;
  std::string bytes;
  std::vector<std::uint16_t> words;
};

class BytesToWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(BytesToWords, Words) { EXPECT_EQ(bytes_to_u16_be(GetParam().bytes), GetParam().words); }

// Pads an expected vector with zero words up to the ten that bytes_to_u16_be yields at the least.
std::vector<std::uint16_t> padded(std::vector<std::uint16_t> w) {
  if (w.size() < 10) w.resize(10, 0);
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Convert, BytesToWords,
    ::testing::Values(WordsCase{"empty_gives_ten_zeros", "", padded({})},
                      WordsCase{"odd_last_byte_high", "ABCDE", padded({0x4142, 0x4344, 0x4500})},
                      WordsCase{"twenty_bytes_fill_ten_words", std::string(20, 'a'), std::vector<std::uint16_t>(10, 0x6161)},
                      WordsCase{"twenty_one_bytes_give_eleven_words", std::string(21, 'a'),
                                [] {
                                  // Twenty 'a' bytes fill ten words of 0x6161; the twenty-first
                                  // goes high in an eleventh word, 0x6100, because padding only
                                  // raises short results to ten and never truncates.
                                  std::vector<std::uint16_t> w(10, 0x6161);
                                  w.push_back(0x6100);
                                  return w;
                                }()},
                      WordsCase{"high_bytes_unsigned", "\xC3\xA9", padded({0xC3A9})}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz
