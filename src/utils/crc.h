// The two frame checksums. CRC-16/MODBUS guards kit frames; the word-wise CRC-32 guards hand frames
// and firmware images. Both run several bytes per step from precomputed tables.
#pragma once

#include <cstdint>
#include <span>

namespace qz {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) noexcept;

// The register `crc` carried on over `data`: crc16_modbus(d) is crc16_update(0xFFFF, d).
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept;

// The register `crc` carried on over `n` zero bytes, in a few steps however large n is. With r(i)
// the register after the first i bytes of some data, the CRC of its bytes [i, j) is
// r(j) ^ crc16_zeros(r(i) ^ 0xFFFF, j - i): no byte is read again.
std::uint16_t crc16_zeros(std::uint16_t crc, std::size_t n) noexcept;

// CRC-32 with polynomial 0x04C11DB7 taken most significant bit first, initial value 0xFFFFFFFF,
// no reflection, no final XOR, over the data read as consecutive little-endian 32-bit words; a last
// group of one to three bytes is zero-extended.
std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept;

}  // namespace qz
