// Errors travel as values inside the library and become Python exceptions only at the boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qz {

// Which Python exception an error becomes at the boundary.
enum class ErrorKind : unsigned char { Runtime, Overflow, Type, Value };

struct Error {
  std::string message;
  std::vector<std::string> causes;  // underlying errors, outermost first
  ErrorKind kind = ErrorKind::Runtime;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Runtime) : message(std::move(msg)), kind(k) {}
  Error(std::string msg, std::vector<std::string> why) : message(std::move(msg)), causes(std::move(why)) {}

  // The message, then "Caused by:" and each cause on an indented line (numbered when several).
  std::string full_text() const;
  // A new error whose cause chain starts with this one.
  Error context(std::string outer) const;
};

// A value or an error: `Error` for everything that may reach Python, or a type of its own where
// callers branch on it (the codec's decode and JSON errors, the parser's frame errors).
template <class T, class E = Error>
class [[nodiscard]] Result {
  std::variant<T, E> v_;

 public:
  using value_type = T;
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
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

template <class E>
class [[nodiscard]] Result<void, E> {
  std::variant<std::monostate, E> v_;

 public:
  using value_type = void;
  Result() = default;
  Result(E e) : v_(std::move(e)) {}
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {}
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
};

using Status = Result<void>;

}  // namespace qz
