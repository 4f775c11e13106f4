// The one Python sink of native events: the target a callback setter puts into a slot
// (callback/slot.h). It turns the event's values into Python objects, calls the callable under the
// interpreter lock and reports a callable that raised; it never lets an error go further.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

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

enum class Delivery {
  // On the emitting thread, before emit returns. Inside a callback::Turn the interpreter lock is
  // taken at the turn's first event and kept until the turn ends.
  on_thread,
  // Queued, in order, to a worker of BRIDGE_RUNTIME; the emitter never waits for Python, and the
  // callable is never entered twice at once.
  queued,
};

// The interpreter lock for one event: the open turn's, or the event's own. Check `held()`: not
// held once the interpreter is shutting down.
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
  EventCallable(Ref callable, const SinkReport& report) : callable_(std::move(callable)), report_(report) {}
  ~EventCallable();
  EventCallable(const EventCallable&) = delete;
  EventCallable& operator=(const EventCallable&) = delete;

  template <class... Args>
  void call(Args&&... args) noexcept {
    try {
      Ref tuple = owned(PyTuple_New(Py_ssize_t(sizeof...(Args))));
      Py_ssize_t i = 0;
      ((PyTuple_SetItem(tuple.get(), i, to_event_arg(i, std::forward<Args>(args)).release()), ++i), ...);
      Ref result = owned(PyObject_Call(callable_.get(), tuple.get(), nullptr));
    } catch (const PyErrSet&) {
      report_error();
    }
  }

 private:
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
  void report_error() noexcept;

  Ref callable_;
  SinkReport report_;
  std::string first_;
  Ref first_text_;
};

namespace detail {

// The reports of one callable, drained in order by one task at a time.
template <class... Args>
class CallQueue : public std::enable_shared_from_this<CallQueue<Args...>> {
 public:
  CallQueue(Ref callable, const SinkReport& report, asio::any_io_executor executor)
      : callable_(std::move(callable), report), executor_(std::move(executor)) {}

  void push(Args... args) {
    {
      std::lock_guard lk(m_);
      pending_.emplace_back(std::forward<Args>(args)...);
      if (draining_) return;
      draining_ = true;
    }
    asio::post(executor_, [self = this->shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::deque<Values> batch;
      {
        std::lock_guard lk(m_);
        if (pending_.empty()) {
          draining_ = false;
          return;
        }
        batch.swap(pending_);
      }
      Gil gil;
      if (!gil.held()) continue;  // the interpreter is going away: the reports go nowhere
      for (Values& values : batch)
        std::apply([&](auto&... v) { callable_.call(std::move(v)...); }, values);
    }
  }

  using Values = std::tuple<std::decay_t<Args>...>;
  EventCallable callable_;
  asio::any_io_executor executor_;
  std::mutex m_;
  std::deque<Values> pending_;
  bool draining_ = false;
};

asio::any_io_executor queue_executor();

}  // namespace detail

// A slot target calling `callable` with the event's values, delivered as `delivery` says.
template <class... Args>
std::function<void(Args...)> python_sink(Ref callable, const SinkReport& report, Delivery delivery) {
  if (delivery == Delivery::queued) {
    auto queue = std::make_shared<detail::CallQueue<Args...>>(std::move(callable), report, detail::queue_executor());
    return [queue](Args... args) { queue->push(std::forward<Args>(args)...); };
  }
  auto target = std::make_shared<EventCallable>(std::move(callable), report);
  return [target](Args... args) {
    EventGil gil;
    if (gil.held()) target->call(std::forward<Args>(args)...);
  };
}

// Puts the Python sink of `callable` into `slot`.
template <class... Args>
void set_python_target(callback::Slot<Args...>& slot, Ref callable, const SinkReport& report,
                       Delivery delivery = Delivery::on_thread) {
  slot.set(python_sink<Args...>(std::move(callable), report, delivery));
}

}  // namespace qz::py
