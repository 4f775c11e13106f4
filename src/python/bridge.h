// The asyncio bridge: a Python call hands a native operation (a coroutine producing Result<T>) to
// BRIDGE_RUNTIME and gets an asyncio future back at once; the future is completed on its loop's
// thread, and cancelling it cancels the operation at the point where it waits.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "python/binder/convert.h"
#include "utils/result.h"

namespace qz::py {

template <class T>
using Awaitable = asio::awaitable<Result<T>>;

namespace bridge {

// What the loop thread needs to complete one future; filled in by a worker.
Ref panic_exception(const std::exception_ptr& e);

class Outcome {
 public:
  virtual ~Outcome() = default;
  // With the interpreter lock, on the loop's thread: the value, or the exception (set as error).
  // Returns false when the operation failed; `exc` then holds the exception object.
  virtual bool convert(Ref& value, Ref& exc) = 0;
  std::exception_ptr panic;  // the operation ended with a broken invariant
};

// An operation without a value resolves to the empty tuple.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
class TypedOutcome final : public Outcome {
 public:
  std::optional<Result<ValueOf<T>>> result;

  bool convert(Ref& value, Ref& exc) override {
    if (panic) {
      exc = panic_exception(panic);
      return false;
    }
    if (!result->has_value()) {
      exc = make_exception(result->error());
      return false;
    }
    value = to_python(std::move(*result).value());
    return true;
  }
};

// Starts `run` on `executor` (a BRIDGE_RUNTIME worker in turn when empty) and returns its future;
// raises at once (PyErrSet) when no loop is running, and `run` (not yet started) is dropped.
Ref spawn(std::shared_ptr<Outcome> outcome, asio::awaitable<void> run, asio::any_io_executor executor);
// The same for the running `loop` the caller already has.
Ref spawn_on(PyObject* loop, std::shared_ptr<Outcome> outcome, asio::awaitable<void> run,
             asio::any_io_executor executor);

// The calling thread's running asyncio loop (a new reference); the RuntimeError of
// asyncio.get_running_loop() (PyErrSet) when none runs.
Ref running_loop();
// With the interpreter lock, on the future's loop: resolves or rejects `future` with the outcome;
// a future that is done already (cancelled) is left as it is.
void settle(PyObject* future, Outcome& outcome);

// A Python callable around a native function and the object it works on, which the callable keeps
// alive: called as callable(*args), it calls F(target, args).
using NativeFn = PyObject* (*)(void* target, PyObject* args);
Ref make_callable(std::shared_ptr<void> target, NativeFn fn);
template <class T, PyObject* (*F)(T&, PyObject*)>
Ref make_callable(std::shared_ptr<T> target) {
  return make_callable(std::static_pointer_cast<void>(std::move(target)),
                       [](void* t, PyObject* args) { return F(*static_cast<T*>(t), args); });
}

template <class T>
asio::awaitable<void> run_into(std::shared_ptr<TypedOutcome<T>> outcome, Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    Status status = co_await std::move(op);
    if (status)
      outcome->result.emplace(Unit{});
    else
      outcome->result.emplace(std::move(status).error());
  } else {
    outcome->result.emplace(co_await std::move(op));
  }
}

}  // namespace bridge

// Needs the interpreter lock and a running asyncio loop in the calling thread (else the
// RuntimeError of asyncio.get_running_loop() propagates and `op` never runs).
template <class T>
Ref spawn_awaitable(Awaitable<T> op, asio::any_io_executor executor = {}) {
  auto outcome = std::make_shared<bridge::TypedOutcome<T>>();
  return bridge::spawn(outcome, bridge::run_into<T>(outcome, std::move(op)), std::move(executor));
}

// An operation that runs on a given worker: the one its device's I/O objects live on, so that none
// of its waits hops between threads. Methods return it in place of a plain Awaitable<T>.
template <class T>
struct Pinned {
  asio::any_io_executor executor;
  Awaitable<T> op;
};

}  // namespace qz::py
