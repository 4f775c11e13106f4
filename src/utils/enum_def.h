// One description per enumeration: class name and rows. Python classes, value checks and log
// texts are all derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "utils/result.h"

namespace qz {

struct EnumRow {
  const char* name;
  std::uint16_t value;
};

struct EnumTable {
  const char* name;  // Python class name
  std::span<const EnumRow> rows;
};

// An enumeration is a scoped enum with an `enum_table(E)` found by argument-dependent lookup.
template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) {
  { enum_table(e) } -> std::same_as<EnumTable>;
};

template <Enumeration E>
constexpr EnumTable table_of() { return enum_table(E{}); }

template <Enumeration E>
constexpr auto to_underlying(E e) { return static_cast<std::underlying_type_t<E>>(e); }

namespace enum_detail {

template <Enumeration E>
consteval std::uint16_t lowest_value() {
  std::uint16_t lo = 0xFFFF;
  for (const EnumRow& r : table_of<E>().rows) lo = r.value < lo ? r.value : lo;
  return lo;
}

template <Enumeration E>
consteval std::size_t value_span() {
  std::uint16_t hi = 0;
  for (const EnumRow& r : table_of<E>().rows) hi = r.value > hi ? r.value : hi;
  return std::size_t(hi) - lowest_value<E>() + 1;
}

// The row index of every value from the lowest row value to the highest, -1 where no row has it:
// row lookups cost the same for a 112-row register map as for a 3-row enumeration.
template <Enumeration E>
inline constexpr auto kRowIndex = [] {
  std::array<std::int16_t, value_span<E>()> index{};
  index.fill(-1);
  const auto rows = table_of<E>().rows;
  for (std::size_t i = 0; i < rows.size(); ++i) index[rows[i].value - lowest_value<E>()] = std::int16_t(i);
  return index;
}();

}  // namespace enum_detail

// The position of a value's row in the table, or -1 when no row has that value.
template <Enumeration E>
constexpr int row_index(std::uint16_t value) {
  constexpr std::uint16_t lo = enum_detail::lowest_value<E>();
  if (value < lo || std::size_t(value - lo) >= enum_detail::kRowIndex<E>.size()) return -1;
  return enum_detail::kRowIndex<E>[value - lo];
}

// Row name, the log text of a row ("Baud115200").
template <Enumeration E>
constexpr std::string_view row_name(E e) {
  const int i = row_index<E>(static_cast<std::uint16_t>(e));
  return i < 0 ? std::string_view("?") : std::string_view(table_of<E>().rows[std::size_t(i)].name);
}

// "Baudrate.Baud115200"
template <Enumeration E>
std::string repr_text(E e) { return std::string(table_of<E>().name) + "." + std::string(row_name(e)); }

template <Enumeration E>
constexpr bool is_row(std::uint16_t value) { return row_index<E>(value) >= 0; }

// The row of a value, or "Invalid value for enum X". Callers decide whether that is fatal.
template <Enumeration E>
Result<E> from_value(std::underlying_type_t<E> value) {
  if (is_row<E>(value)) return static_cast<E>(value);
  return Error(std::string("Invalid value for enum ") + table_of<E>().name);
}

}  // namespace qz

#define QZ_ENUM_MEMBER_(name, value) name = value,
#define QZ_ENUM_ROW_(name, value) ::qz::EnumRow{#name, value},
// QZ_DEFINE_ENUM(FingerId, std::uint8_t, LIST) with LIST(X) expanding to X(Thumb, 1) X(ThumbAux, 2) ...
#define QZ_DEFINE_ENUM(Name, Underlying, LIST)                                        \
  enum class Name : Underlying { LIST(QZ_ENUM_MEMBER_) };                             \
  inline constexpr ::qz::EnumRow Name##_rows_[] = {LIST(QZ_ENUM_ROW_)};               \
  constexpr ::qz::EnumTable enum_table(Name) { return {#Name, Name##_rows_}; }

// Enumerations print as their row name in log records ("{:?}" and "{}").
template <qz::Enumeration E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(E e, Ctx& ctx) const { return fmt::format_to(ctx.out(), "{}", qz::row_name(e)); }
};
