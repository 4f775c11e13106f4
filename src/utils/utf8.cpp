/*
 * Reads bytes as text lossily: each well-formed sequence is copied whole, and each broken-off
 * start, however long, becomes one U+FFFD.
 */
#include "utils/utf8.h"

namespace qz {

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes.data() + i, bytes.size() - i);
    if (step.valid)
      out.append(reinterpret_cast<const char*>(bytes.data() + i), step.length);
    else
      out += kReplacementUtf8;
    i += step.length;
  }
  return out;
}

}  // namespace qz
