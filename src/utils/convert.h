// The hand keeps texts in 16-bit registers, two characters to a register, high byte first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// Each byte becomes the character of the same code (Latin-1, written as UTF-8); the NULs at the
// end are removed, NULs before other characters stay.
std::string registers_to_string(std::span<const std::uint16_t> words);

// Two bytes a word, first byte high; an odd last byte fills the high half of a last word. Fewer
// than ten words are padded with zero words to ten; longer inputs are not cut.
std::vector<std::uint16_t> bytes_to_u16_be(std::string_view bytes);

}  // namespace qz
