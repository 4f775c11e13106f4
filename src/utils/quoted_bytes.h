// Received bytes quoted in a log record. Whoever sends them sets how many there are, so a record
// quotes at most the first kQuotedBytes and says how many it left out: however much arrives, the
// record stays a few hundred characters long.
//
//   QZ_WARN(kTarget, "buffer: {::02x}", quoted(bytes));   // [5a, 55, ...] ... (1000 more bytes)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qz {

inline constexpr std::size_t kQuotedBytes = 64;

struct QuotedBytes {
  std::span<const std::uint8_t> bytes;
};

inline QuotedBytes quoted(std::span<const std::uint8_t> bytes) noexcept { return {bytes}; }

}  // namespace qz

// Takes the format of a byte list ("{}", "{::02x}", ...) for the bytes it quotes.
template <>
struct fmt::formatter<qz::QuotedBytes> : fmt::formatter<std::span<const std::uint8_t>> {
  template <class FormatContext>
  auto format(const qz::QuotedBytes& q, FormatContext& ctx) const {
    const std::span<const std::uint8_t> head = q.bytes.first(std::min(q.bytes.size(), qz::kQuotedBytes));
    auto out = fmt::formatter<std::span<const std::uint8_t>>::format(head, ctx);
    const std::size_t left = q.bytes.size() - head.size();
    if (left == 0) return out;
    return fmt::format_to(out, " ... ({} more byte{})", left, left == 1 ? "" : "s");
  }
};
