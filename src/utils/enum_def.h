// One description per enumeration: class name and rows. Python classes, value checks and log
// texts are all derived from it.
#pragma once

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

// Row name, the log text of a row ("Baud115200").
template <Enumeration E>
constexpr std::string_view row_name(E e) {
  for (const EnumRow& r : table_of<E>().rows)
    if (r.value == static_cast<std::uint16_t>(e)) return r.name;
  return "?";
}

// "Baudrate.Baud115200"
template <Enumeration E>
std::string repr_text(E e) { return std::string(table_of<E>().name) + "." + std::string(row_name(e)); }

template <Enumeration E>
constexpr bool is_row(std::uint16_t value) {
  for (const EnumRow& r : table_of<E>().rows)
    if (r.value == value) return true;
  return false;
}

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
