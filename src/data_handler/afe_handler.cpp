#include "data_handler/afe_handler.h"

#include <cstring>

#include "utils/log.h"

namespace qz::data_handler {
namespace {

constexpr const char* kTarget = "qz_device_sdk::data_handler::afe_handler";

std::int16_t le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

// The four bytes at p as a big-endian number.
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

double to_microvolts(std::int32_t count) noexcept {
  const double volts = static_cast<double>(count) * kAfeVoltsPerCount;
  return volts * 1000000.0;
}

// Writes the 3-byte counts of `data` in microvolts: (count * volts per count) * 1e6. Each count
// but the last is read as the top three bytes of a 32-bit word and shifted back down with its sign.
void to_microvolts(std::span<const std::uint8_t> data, double* dst) noexcept {
  const std::size_t samples = data.size() / 3;
  if (samples == 0) return;
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i + 1 < samples; ++i, p += 3)
    dst[i] = to_microvolts(static_cast<std::int32_t>(load_be32(p)) >> 8);
  const std::uint32_t last = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8;
  dst[samples - 1] = to_microvolts(static_cast<std::int32_t>(last) >> 8);
}

}  // namespace

void log_invalid_length(std::size_t length) { QZ_ERROR(kTarget, "Invalid data length: {}", length); }

bool parse_flex_samples(std::span<const std::uint8_t> data, std::vector<double>& out) {
  if (data.size() % 12 != 0) {
    log_invalid_length(data.size());
    return false;
  }
  const std::size_t records = data.size() / 12;
  for (std::size_t channel = 0; channel < 6; ++channel)
    for (std::size_t r = 0; r < records; ++r) out.push_back(le16(&data[r * 12 + channel * 2]));
  return true;
}

bool decode_afe_samples(std::span<const std::uint8_t> data, std::vector<double>& out) {
  if (data.size() % 3 != 0) return false;
  const std::size_t at = out.size();
  out.resize(at + data.size() / 3);
  to_microvolts(data, out.data() + at);
  return true;
}

bool parse_i16_samples(std::span<const std::uint8_t> data, std::vector<std::int64_t>& out) {
  if (data.size() % 6 != 0) {
    log_invalid_length(data.size());
    return false;
  }
  for (std::size_t i = 0; i < data.size(); i += 2) out.push_back(le16(&data[i]));
  return true;
}

}  // namespace qz::data_handler
