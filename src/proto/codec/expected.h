// A value or an error, for the codec's results (decode errors and JSON errors are their own types).
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace qz::proto {

// Holds either a value or an error in a variant: index 0 is the value and index 1 the error.
// value() and error() use std::get, which throws std::bad_variant_access when the other
// alternative is held.
template <class T, class E>
class [[nodiscard]] Expected {
  std::variant<T, E> v_;

 public:
  Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Expected(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
};

// For results without a value, an empty optional means success, so a default-constructed Expected
// is a success. Call error() only when has_value() is false.
template <class E>
class [[nodiscard]] Expected<void, E> {
  std::optional<E> e_;

 public:
  Expected() = default;
  Expected(E e) : e_(std::move(e)) {}
  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  const E& error() const& { return *e_; }
  E&& error() && { return *std::move(e_); }
};

}  // namespace qz::proto
