// Must not compile, one case at a time (-DQZ_CASE_<name>): each value refers to storage that is gone
// by the time the call runs. The check (first_error.cmake) wants post_emit's own message first.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "callback/lane.h"

using qz::callback::post_emit;
using qz::callback::Slot;

void post_a_view(qz::callback::Lane& lane, Slot<const std::string&>& text_slot,
                 std::shared_ptr<Slot<const std::string&>> shared_text_slot,
                 Slot<std::span<const std::uint8_t>>& bytes_slot) {
  std::string text = "id";
  std::vector<std::uint8_t> bytes{1, 2, 3};
#if defined(QZ_CASE_string_view)  // the slot cannot take it either: that error must not come first
  post_emit(lane, text_slot, text.size(), std::string_view(text));
#elif defined(QZ_CASE_string_view_shared_slot)
  post_emit(lane, std::move(shared_text_slot), text.size(), std::string_view(text));
#elif defined(QZ_CASE_c_string)
  post_emit(lane, text_slot, text.size(), text.c_str());
#elif defined(QZ_CASE_span)
  post_emit(lane, bytes_slot, bytes.size(), std::span<const std::uint8_t>(bytes));
#elif defined(QZ_CASE_reference_wrapper)
  post_emit(lane, text_slot, text.size(), std::cref(text));
#else
#error "no QZ_CASE_<name> defined"
#endif
}
