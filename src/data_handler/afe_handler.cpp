#include "data_handler/afe_handler.h"

#include "utils/log.h"

namespace qz::data_handler {
namespace {

constexpr const char* kTarget = "qz_device_sdk::data_handler::afe_handler";

// The chunks joined, in a buffer kept per thread (readers run on Python threads, one row at a time).
std::span<const std::uint8_t> join(const Chunks& chunks) {
  if (chunks.size() == 1) {
    const std::string& only = chunks.Get(0);
    return {reinterpret_cast<const std::uint8_t*>(only.data()), only.size()};
  }
  thread_local std::vector<std::uint8_t> joined;
  joined.clear();
  for (const std::string& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
  return joined;
}

std::int16_t le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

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

bool parse_afe_samples(const Chunks& chunks, std::vector<double>& out) {
  const std::span<const std::uint8_t> data = join(chunks);
  if (data.size() % 3 != 0) {
    log_invalid_length(data.size());
    return false;
  }
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::int32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    if (data[i] >= 0x80) v -= 16777216;
    const double volts = static_cast<double>(v) * kAfeVoltsPerCount;
    out.push_back(volts * 1000000.0);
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
