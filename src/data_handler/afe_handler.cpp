#include "data_handler/afe_handler.h"

#include <cstring>

#include "utils/log.h"

namespace qz::data_handler {
namespace {

constexpr const char* kTarget = "qz_device_sdk::data_handler::afe_handler";

// The chunks joined, in a buffer kept per thread (rows are decoded one at a time). Like a single
// chunk's string, the span is followed by one readable byte.
std::span<const std::uint8_t> join(const Chunks& chunks) {
  if (chunks.size() == 1) {
    const std::string& only = chunks.Get(0);
    return {reinterpret_cast<const std::uint8_t*>(only.data()), only.size()};
  }
  thread_local std::vector<std::uint8_t> joined;
  joined.clear();
  for (const std::string& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
  joined.push_back(0);
  return {joined.data(), joined.size() - 1};
}

std::int16_t le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

// The four bytes at p as a big-endian number.
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// Writes `samples` 3-byte counts in microvolts: (count * volts per count) * 1e6. The byte after
// the last sample must be readable (a string's terminator): each count is read as the top three
// bytes of a 32-bit word and shifted back down with its sign. Returns the end of what it wrote.
double* to_microvolts(const std::uint8_t* p, std::size_t samples, double* dst) noexcept {
  for (std::size_t i = 0; i < samples; ++i, p += 3) {
    const std::int32_t count = static_cast<std::int32_t>(load_be32(p)) >> 8;
    const double volts = static_cast<double>(count) * kAfeVoltsPerCount;
    dst[i] = volts * 1000000.0;
  }
  return dst + samples;
}

}  // namespace

void log_invalid_length(std::size_t length) { QZ_ERROR(kTarget, "Invalid data length: {}", length); }

bool parse_flex_samples(const Chunks& chunks, std::vector<double>& out) {
  const std::span<const std::uint8_t> data = join(chunks);
  if (data.size() % 12 != 0) {
    log_invalid_length(data.size());
    return false;
  }
  const std::size_t records = data.size() / 12;
  for (std::size_t channel = 0; channel < 6; ++channel)
    for (std::size_t r = 0; r < records; ++r) out.push_back(le16(&data[r * 12 + channel * 2]));
  return true;
}

std::size_t joined_size(const Chunks& chunks) noexcept {
  std::size_t n = 0;
  for (const std::string& c : chunks) n += c.size();
  return n;
}

bool decode_afe_samples(const Chunks& chunks, std::vector<double>& out) {
  const std::size_t total = joined_size(chunks);
  if (total % 3 != 0) return false;
  const std::size_t at = out.size();
  out.resize(at + total / 3);
  double* dst = out.data() + at;
  bool whole = true;  // usually one chunk per channel, none splitting a sample
  for (const std::string& c : chunks) whole = whole && c.size() % 3 == 0;
  if (whole) {
    for (const std::string& c : chunks)
      dst = to_microvolts(reinterpret_cast<const std::uint8_t*>(c.data()), c.size() / 3, dst);
  } else {
    const std::span<const std::uint8_t> data = join(chunks);
    to_microvolts(data.data(), data.size() / 3, dst);
  }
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
