// Decoding of the kit's raw sample bytes. Malformed bytes never fail a caller: they are logged at
// Error ("Invalid data length: " and the length) and give no samples.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::data_handler {

// Volts per count of the AFE's 24-bit samples: 2.42 / 8388607 / 6 in double precision, left to
// right. Samples in microvolts are (count * this) * 1e6: two roundings, never the product.
inline constexpr double kAfeVoltsPerCount = 2.42 / 8388607.0 / 6.0;
static_assert(std::bit_cast<std::uint64_t>(kAfeVoltsPerCount) == 0x3E69D036D0A3D771ULL);

// Flex: the joined chunks are records of six little-endian int16, one per channel. Appends every
// sample of channel 0, then of channel 1, ... to channel 5. False (nothing appended) when the
// length is no multiple of 12.
bool parse_flex_samples(std::span<const std::uint8_t> data, std::vector<double>& out);

// AFE: the joined chunks are big-endian two's-complement 24-bit counts; appends each in
// microvolts. False (nothing appended, nothing logged: the caller writes the Error record) when
// the length is no multiple of 3.
bool decode_afe_samples(std::span<const std::uint8_t> data, std::vector<double>& out);

// IMU and magnetometer: little-endian int16 x, y, z triples; appends each value. False (nothing
// appended) when the length is no multiple of 6.
bool parse_i16_samples(std::span<const std::uint8_t> data, std::vector<std::int64_t>& out);

// Writes the Error record of a malformed part of `length` bytes.
void log_invalid_length(std::size_t length);

}  // namespace qz::data_handler
