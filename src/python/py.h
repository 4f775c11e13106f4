// Small owning helpers over the limited C API: references, the "a Python error is set" exception,
// and the gate through which worker threads take the interpreter lock.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/threads.h"

namespace qz::py {

// Thrown when a Python error is already set; the entry barrier returns NULL for it.
struct PyErrSet {};

// Lets go of a reference the caller owns, unless the exit hook has ended: from then on the
// interpreter finalizes, and references are no longer let go of (the process is ending). A thread
// that finalization meets in a call into Python is ended there by CPython up to 3.13, by unwinding
// its stack without the interpreter lock through our frames: letting go of their references then
// would touch the interpreter unlocked.
inline void let_go(PyObject* p) noexcept {
  if (threads::detail::g_phase.load(std::memory_order_relaxed) != threads::Phase::ended) Py_DECREF(p);
}

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) let_go(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A new reference from a C API call, or PyErrSet when it failed.
inline Ref owned(PyObject* p) {
  if (!p) throw PyErrSet{};
  return Ref::steal(p);
}
inline void check(int status) {
  if (status < 0) throw PyErrSet{};
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrSet{};
}

inline Ref str(std::string_view s) { return owned(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }

// `__qualname__` of an object's type ("<failed to extract type name>" when it cannot be read).
std::string type_qualname(PyObject* obj);

// The interpreter's own text of an object (str()), or "<unprintable X object>".
std::string to_text(PyObject* obj);

// Python-side helpers that are looked up once and kept for the life of the process.
PyObject* import_cached(const char* module);

// A Python object made at its first use and kept for the life of the process; the interpreter lock
// is held by every caller. It is made outside any C++ initialisation guard, since the making may
// let go of the lock (an import, a collection): a thread that took the lock meanwhile and then
// waited on the guard would never let the maker go on. A failed making is tried again at the next
// use, never kept as null; of two made at once, the first is kept.
//
// Declare it `constinit static LazyObject cell;` in a function: constant initialisation needs no guard.
class LazyObject {
 public:
  constexpr LazyObject() = default;

  // The object; `make` returns a new reference or null with the error set (PyErrSet then).
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* p = obj_.load(std::memory_order_acquire)) return p;
    PyObject* made = make();
    if (!made) throw PyErrSet{};
    PyObject* expected = nullptr;
    if (obj_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    Py_DECREF(made);
    return expected;
  }

 private:
  std::atomic<PyObject*> obj_{nullptr};
};

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// The interned str of a literal, made once: name<"done">().
template <Literal L>
PyObject* name() {
  constinit static LazyObject cell;
  return cell.get([] { return PyUnicode_InternFromString(L.text); });
}

// Releases the interpreter lock for the scope (a blocking wait on a Python thread).
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock from any thread, unless the interpreter is shutting down: once the
// exit hook has begun, no thread takes it anew (a worker blocked on the lock during finalisation
// would be ended in the middle of native code). Check `held()` before using Python. A thread of the
// module's holds the program's signal mask while it holds the lock this way (its outermost hold):
// it runs the program's Python then. A signal just sent to the process is left to the program's
// threads first, with the lock let go of (threads::ProgramSignals).
class Gil {
 public:
  Gil() noexcept;
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
  std::optional<threads::ProgramSignals> signals_;
};

// An interruption is an exception that is not an Exception (KeyboardInterrupt, SystemExit): what
// the program's signal handler raises on its main thread at Ctrl-C, and what Python's own code lets
// through where it catches errors (logging's handlers). Raised by the program's Python that one of
// the module's calls ran on a thread of the program's, it is kept for that call, which raises it as
// it returns (guarded), rather than cleared with the errors the module passes over. True when the
// pending error was kept so; false leaves it pending (another error, a thread of the module's, or
// no call of the module's to raise it).
bool keep_interruption() noexcept;
// Clears the pending error, but for an interruption kept for the call (keep_interruption): for
// every error the module passes over after running Python code (which a signal handler may
// interrupt).
inline void clear_error() noexcept {
  if (!keep_interruption()) PyErr_Clear();
}

namespace detail {
// The module's calls the thread is in (guarded), and the interruption kept for them.
inline thread_local int t_calls = 0;
inline thread_local PyObject* t_kept[3] = {nullptr, nullptr, nullptr};  // type, value, traceback
struct InCall {
  InCall() noexcept { ++t_calls; }
  ~InCall() { --t_calls; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
};
inline bool interruption_kept() noexcept { return t_kept[0] != nullptr; }
// Makes the kept interruption the pending error, in place of any other.
void raise_kept() noexcept;
}  // namespace detail

// Installs the exit hook (Python `atexit`), which moves the process through exit's phases
// (threads::Phase): it closes the gate above, waits a bounded time for the threads still inside it
// (kExitWaitSeconds), then stops the module's threads and waits for them. A signal handler that
// raises (Ctrl-C) at any of its steps ends its waits. Also keeps the importing thread's signal mask
// as the program's.
void install_exit_hook();
// True once the exit hook has closed the gate.
inline bool shutting_down() noexcept { return threads::phase() != threads::Phase::running; }

// How long exit waits for the calls into Python still running on the module's threads; past it, it
// names them on stderr and goes on without them (README, "Callbacks").
inline constexpr int kExitWaitSeconds = 5;

// What the exit hook names a callable by, should it still be running then: its module and
// qualified name ("__main__.on_data"), at most some 80 bytes. Interned for the life of the process;
// the interpreter lock is held.
const char* callable_name(PyObject* callable);
// The name of the calls made by a logging handler.
inline constexpr const char* kLoggingHandler = "a logging handler";

// Makes a call into Python that may run for long (a callback, a logging handler) on a thread of
// the module's own, under the interpreter lock: `f` is the whole of it, from the arguments to
// letting go of the result and reporting what it raised, and holds nothing whose cleaning up
// touches Python but Refs (what it throws goes on to the caller). While it runs, the exit hook can
// name it by `name`, or by the name of the call it is made within. A thread left in such a call
// when exit stops waiting may come back into the interpreter once it is finalizing: up to Python
// 3.13 the interpreter then ends it by unwinding its stack (pthread_exit), which through our frames
// would run cleanups that touch Python or end in std::terminate (Refs let go of nothing by then).
// So the unwinding stops here, and the thread stays parked, holding nothing of ours, until the
// process ends (as 3.14 and later leave such a thread blocked). One that returns is parked when it
// lets go of the lock (Gil).
template <class F>
auto call_named(const char* name, F&& f) -> decltype(f());
// The same for a call that needs no name: taking the interpreter lock.
template <class F>
auto parked_if_ended(F&& f) -> decltype(f());

namespace detail {
// Names the thread's call `name`, unless it is made within a named call (its error report), which
// keeps the outer name; returns the name before, for set_call_name to restore.
const char* name_call(const char* name) noexcept;
void set_call_name(const char* name) noexcept;
}  // namespace detail

// The one place where that unwinding stops: every frame that catches everything has it within.
template <class F>
auto parked_if_ended(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    threads::park_for_ever();
  }
}

template <class F>
auto call_named(const char* name, F&& f) -> decltype(f()) {
  struct Restore {  // a plain store: nothing of Python
    const char* outer;
    ~Restore() { detail::set_call_name(outer); }
  } restore{detail::name_call(name)};
  return parked_if_ended(std::forward<F>(f));
}

}  // namespace qz::py
