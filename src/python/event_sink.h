// The one Python sink of native events: the target a callback setter puts into a slot
// (callback/slot.h). It turns the event's values into Python objects, calls the callable under the
// interpreter lock and reports a callable that raised; it never lets an error go further.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "callback/slot.h"
#include "python/binder/convert.h"
#include "python/error_text.h"
#include "python/py.h"
#include "utils/enum_def.h"

namespace qz::py {

// Where a callable that raised is reported: an Error record `prefix` + the exception in `form`.
struct SinkReport {
  std::string_view target;
  const char* prefix;
  ErrorForm form;
};

// The interpreter lock for one event: the open turn's, or the event's own. Check `held()`: not
// held once the interpreter is shutting down, even in a turn that keeps the lock or when the lock
// came after exit began, so that no callback is called anew once exit has begun.
class EventGil {
 public:
  EventGil() noexcept;
  EventGil(const EventGil&) = delete;
  EventGil& operator=(const EventGil&) = delete;
  bool held() const noexcept { return held_; }

 private:
  std::optional<Gil> own_;
  bool held_ = false;
};

// A Python object called with the values of events. Its references are let go under the
// interpreter lock, or kept once the interpreter is shutting down (the last holder may go on a
// worker). Every use is under the interpreter lock.
class EventCallable {
 public:
  EventCallable(Ref callable, const SinkReport& report)
      : callable_(std::move(callable)), name_(callable_name(callable_.get())), report_(report) {}
  ~EventCallable();
  EventCallable(const EventCallable&) = delete;
  EventCallable& operator=(const EventCallable&) = delete;

  // The whole call is one call into Python, named by the callable (call_named): the arguments, the
  // call, letting go of its result (its __del__) and the report of what it raised (its text) may
  // each run Python code for long.
  template <class... Args>
  void call(Args&&... args) noexcept {
    call_named(name_, [&] {
      PyObject* result = nullptr;
      if (PyObject* tuple = arguments(std::forward<Args>(args)...)) {
        result = PyObject_Call(callable_.get(), tuple, nullptr);
        Py_DECREF(tuple);
      }
      if (result)
        Py_DECREF(result);
      else
        report_error();
    });
  }

 private:
  // The tuple of the values' Python objects, or null with the error set. Nothing between here and
  // call_named is noexcept: CPython's unwinding of a thread that finalization meets must reach it.
  template <class... Args>
  PyObject* arguments(Args&&... args) {
    PyObject* tuple = PyTuple_New(Py_ssize_t(sizeof...(Args)));
    if (!tuple) return nullptr;
    try {
      Py_ssize_t i = 0;
      ((PyTuple_SetItem(tuple, i, to_event_arg(i, std::forward<Args>(args)).release()), ++i), ...);
    } catch (const PyErrSet&) {
      Py_DECREF(tuple);
      return nullptr;
    }
    return tuple;
  }

  // Enumerations reach Python as their row value; the first text (the device id) is kept while
  // it repeats, as it does through a stream of one device's events.
  template <class T>
  Ref to_event_arg(Py_ssize_t index, T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_enum_v<V>) {
      return to_python(to_underlying(value));
    } else if constexpr (std::is_same_v<V, std::string>) {
      return index == 0 ? first_text(value) : to_python(value);
    } else {
      return to_python(std::forward<T>(value));
    }
  }
  Ref first_text(const std::string& text);
  void report_error();

  Ref callable_;
  const char* name_;  // what the exit hook calls it
  SinkReport report_;
  std::string first_;
  Ref first_text_;
};

// A slot target calling `callable` with the event's values on the emitting thread: where the lane
// that the emit was posted into runs (callback::post_emit).
template <class... Args>
std::function<void(Args...)> python_sink(Ref callable, const SinkReport& report) {
  auto target = std::make_shared<EventCallable>(std::move(callable), report);
  return [target](Args... args) {
    EventGil gil;
    if (gil.held()) target->call(std::forward<Args>(args)...);
  };
}

// Puts the Python sink of `callable` into `slot`.
template <class... Args>
void set_python_target(callback::Slot<Args...>& slot, Ref callable, const SinkReport& report) {
  slot.set(python_sink<Args...>(std::move(callable), report));
}

}  // namespace qz::py
