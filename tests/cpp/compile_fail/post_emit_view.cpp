// Must not compile: a span posted with post_emit would refer to bytes gone by the time the call runs.
#include <cstdint>
#include <span>
#include <vector>

#include "callback/lane.h"

void post_a_view(qz::callback::Lane& lane, qz::callback::Slot<std::span<const std::uint8_t>>& slot) {
  std::vector<std::uint8_t> bytes{1, 2, 3};
  qz::callback::post_emit(lane, slot, bytes.size(), std::span<const std::uint8_t>(bytes));
}
