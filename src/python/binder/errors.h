// Exceptions of the binding layer and the one barrier every Python entry point goes through.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "python/py.h"
#include "utils/panic.h"
#include "utils/result.h"

namespace qz::py {

// The fatal-error exception (a BaseException): a broken invariant met by a synchronous call.
PyObject* panic_exception_type();
// The fatal-operation exception (an Exception): a broken invariant met inside an awaitable.
PyObject* operation_panic_type();
// The fixed prefix of the fatal-operation exception's message.
inline constexpr const char* kOperationPanicPrefix = "rust future panicked: ";

// "'{}' object cannot be converted to '{}'"
[[noreturn]] void raise_conversion_error(PyObject* obj, const char* target);
// A TypeError (exactly) set by an argument's conversion becomes "argument '{}': {}" with the old
// error as its cause; any other error passes unchanged.
void wrap_argument_error(const char* param);

// The Python exception class of an error value.
PyObject* exception_type(ErrorKind kind);
// Sets the Python error of an error value (its message, no cause chain).
void set_error(const Error& e);
// A new exception object for an error value.
Ref make_exception(const Error& e);

// The Python exception class of a standard exception that input can provoke (an allocation too large,
// a value out of range, an invalid argument): MemoryError, OverflowError or ValueError. Null for
// the rest, which are broken invariants.
PyObject* ordinary_exception_type(const std::exception& e) noexcept;

// Turns a C++ exception escaping an entry point into the pending Python error.
void set_error_from_current_exception() noexcept;

// One barrier for every entry point: returns the body's result, or NULL with the error set. An
// interruption kept during the call (keep_interruption) is what the call raises, as the program's
// Python it ran would have raised it.
template <class F>
auto guarded(F&& body, decltype(body()) fail) noexcept -> decltype(body()) {
  const detail::InCall in_call;
  try {
    // A Python thread (a daemon thread's loop) that finalization meets in a call back into Python
    // is ended by unwinding: it stays here instead, as in call_named.
    auto result = parked_if_ended(std::forward<F>(body));
    if (detail::interruption_kept()) [[unlikely]] {
      if constexpr (std::is_same_v<decltype(result), PyObject*>) Py_XDECREF(result);
      detail::raise_kept();
      return fail;
    }
    return result;
  } catch (...) {
    set_error_from_current_exception();
    if (detail::interruption_kept()) detail::raise_kept();
    return fail;
  }
}

}  // namespace qz::py
