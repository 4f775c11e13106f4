#include "python/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "python/binder/errors.h"
#include "python/error_text.h"
#include "python/loop_registry.h"
#include "utils/fork.h"
#include "utils/mutex.h"
#include "utils/runtime.h"
#include "utils/threads.h"

namespace qz::py::bridge {
namespace {

constexpr std::string_view kTarget = "qz_device_sdk::python::bridge";
constexpr const char* kExiting = "the interpreter is exiting: qz_device_sdk makes no device call any more";

// Cancellation of one operation. The future's done callback (the watcher) holds it: a future that
// is done without the bridge having completed it was cancelled, and the operation is stopped.
struct CancelState : std::enable_shared_from_this<CancelState> {
  explicit CancelState(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // on the operation's worker
  bool finished = false;             // on the operation's worker
  bool completed = false;            // on the loop's thread: the bridge completed the future
};

// One finished operation waiting for its loop.
struct Finished {
  PyObject* future;  // strong; released on the loop's thread
  std::shared_ptr<Outcome> outcome;
  std::shared_ptr<CancelState> cancel;
};

// Completions for one event loop. A worker appends and, if no wake-up is pending, writes to an
// eventfd the loop watches (add_reader): workers never take the interpreter lock, and a burst of
// completions costs the loop one wake-up.
struct LoopQueue {
  // Touched only with the interpreter lock held.
  PyObject* loop = nullptr;  // strong while the queue is registered
  std::size_t in_flight = 0;
  bool idle_check_pending = false;

  int efd = -1;  // closed only once nothing is in flight, so no worker can write to a reused fd
  Mutex m;
  std::vector<Finished> items;
  bool signalled = false;
  fork::Origin origin;  // a forked child running its parent's loop must not touch the parent's eventfd

  ~LoopQueue() {
    if (efd >= 0) ::close(efd);
  }
};

bool abandon_if_idle(const std::shared_ptr<LoopQueue>& q);

// Loops with a registered queue. A forked child starts afresh: the parent's queues, their eventfds
// (shared with the parent) and whatever its workers were completing are abandoned untouched; their
// loops stay referenced, so no new loop of the child can take an abandoned loop's address.
LoopRegistry<LoopQueue>& queues() {
  constinit static LoopRegistry<LoopQueue> registry(&abandon_if_idle);
  return registry;
}

constexpr double kIdleSeconds = 2.0;  // a queue idle this long gives its eventfd back

// ---- a small Python callable around a native function ----

struct Callable {
  PyObject_HEAD
  std::shared_ptr<void> target;
  NativeFn fn;
};

PyObject* callable_call(PyObject* self, PyObject* args, PyObject*) {
  auto* c = reinterpret_cast<Callable*>(self);
  std::shared_ptr<void> keep = c->target;  // the call may drop the last other reference to it
  return guarded([&] { return c->fn(keep.get(), args); }, nullptr);
}

void callable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  {
    // The target's destructor may call into Python: an exception in flight here is kept aside.
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    std::destroy_at(&reinterpret_cast<Callable*>(self)->target);
    PyErr_Restore(t, v, tb);
  }
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyTypeObject* callable_type() {
  constinit static LazyObject type;
  return reinterpret_cast<PyTypeObject*>(type.get([] {
    PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&callable_call)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&callable_dealloc)},
                           {0, nullptr}};
    PyType_Spec spec{"qz_device_sdk.NativeCallback", sizeof(Callable), 0, Py_TPFLAGS_DEFAULT, slots};
    return PyType_FromSpec(&spec);
  }));
}

// ---- the loop side ----

void deliver(Finished& f) {
  Ref future = Ref::steal(f.future);
  f.cancel->completed = true;
  try {
    settle(future.get(), *f.outcome);
  } catch (const PyErrSet&) {
    // A name could not be made: this future stays pending, the others are served.
    log_error(kTarget, "Failed to complete a future: ", ErrorForm::debug_trace);
  }
  f.outcome.reset();
}

std::vector<Finished> take_items(LoopQueue& q) {
  std::vector<Finished> out;
  std::lock_guard lk(q.m);
  out.swap(q.items);
  q.signalled = false;
  return out;
}

// Unregisters an idle queue: the loop stops watching its eventfd, which is then closed.
void release(LoopQueue& q) {
  Ref fd = owned(PyLong_FromLong(q.efd));
  PyObject* r = PyObject_CallMethodObjArgs(q.loop, name<"remove_reader">(), fd.get(), nullptr);
  if (!r) clear_error();
  Py_XDECREF(r);
  ::close(std::exchange(q.efd, -1));
  Py_CLEAR(q.loop);
}

PyObject* idle_check(std::weak_ptr<LoopQueue>& weak, PyObject*) {
  if (auto q = weak.lock(); q && !q->origin.inherited()) {
    q->idle_check_pending = false;
    if (q->in_flight == 0 && q->loop) {
      queues().erase(q->loop);
      release(*q);
    }
  }
  Py_RETURN_NONE;
}

void schedule_idle_check(const std::shared_ptr<LoopQueue>& q) {
  if (q->in_flight != 0 || q->idle_check_pending) return;
  Ref check = make_callable<std::weak_ptr<LoopQueue>, idle_check>(std::make_shared<std::weak_ptr<LoopQueue>>(q));
  Ref delay = owned(PyFloat_FromDouble(kIdleSeconds));
  PyObject* r = PyObject_CallMethodObjArgs(q->loop, name<"call_later">(), delay.get(), check.get(), nullptr);
  if (!r) {
    clear_error();
    return;
  }
  Py_DECREF(r);
  q->idle_check_pending = true;
}

void drain(const std::shared_ptr<LoopQueue>& q) {
  std::uint64_t count = 0;
  while (::read(q->efd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<Finished> items = take_items(*q);
  for (Finished& f : items) {
    deliver(f);
    --q->in_flight;
  }
  schedule_idle_check(q);
}

// A closed loop never drains again: what completed for it is abandoned (futures stay pending), and
// its queue goes once nothing is in flight.
bool abandon_if_idle(const std::shared_ptr<LoopQueue>& q) {
  for (Finished& f : take_items(*q)) {
    Py_DECREF(f.future);
    --q->in_flight;
  }
  if (q->in_flight != 0) return false;
  release(*q);
  return true;
}

PyObject* on_completions(std::weak_ptr<LoopQueue>& weak, PyObject*) {
  if (auto q = weak.lock(); q && q->loop && !q->origin.inherited()) drain(q);
  Py_RETURN_NONE;
}

std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  return queues().get(loop, [loop] {
    auto q = std::make_shared<LoopQueue>();
    q->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (q->efd < 0) raise(PyExc_OSError, "eventfd failed");
    Ref on_ready =
        make_callable<std::weak_ptr<LoopQueue>, on_completions>(std::make_shared<std::weak_ptr<LoopQueue>>(q));
    Ref fd = owned(PyLong_FromLong(q->efd));
    owned(PyObject_CallMethodObjArgs(loop, name<"add_reader">(), fd.get(), on_ready.get(), nullptr));
    Py_INCREF(loop);
    q->loop = loop;
    return q;
  });
}

// On a worker: queue the finished operation; wake the loop unless a wake-up is pending.
void complete(const std::shared_ptr<LoopQueue>& q, Finished f) {
  bool wake = false;
  {
    std::lock_guard lk(q->m);
    q->items.push_back(std::move(f));
    wake = !std::exchange(q->signalled, true);
  }
  if (wake) {
    const std::uint64_t one = 1;
    while (::write(q->efd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// The future's done callback: a future done without the bridge having completed it was cancelled
// (or completed by its owner), and the operation is stopped where it waits.
PyObject* watch_cancel(CancelState& state, PyObject*) {
  if (!state.completed) {
    state.completed = true;
    asio::post(state.executor, [cancel = state.shared_from_this()] {
      if (!cancel->finished) cancel->signal.emit(asio::cancellation_type::all);
    });
  }
  Py_RETURN_NONE;
}

}  // namespace

Ref make_callable(std::shared_ptr<void> target, NativeFn fn) {
  PyObject* obj = PyType_GenericAlloc(callable_type(), 0);
  if (!obj) throw PyErrSet{};
  auto* c = reinterpret_cast<Callable*>(obj);
  std::construct_at(&c->target, std::move(target));
  c->fn = fn;
  return Ref::steal(obj);
}

Ref running_loop() {
  constinit static LazyObject get_running_loop;
  PyObject* fn = get_running_loop.get([] { return PyObject_GetAttrString(import_cached("asyncio"), "get_running_loop"); });
  return owned(PyObject_CallNoArgs(fn));
}

void settle(PyObject* future, Outcome& outcome) {
  Ref value, exc;
  bool ok = false;
  try {
    // A conversion may run Python code (a collector's finalizer) that finalization meets.
    ok = parked_if_ended([&] { return outcome.convert(value, exc); });
  } catch (...) {
    set_error_from_current_exception();
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    exc = Ref::steal(v);
  }
  // A cancelled future refuses (InvalidStateError): its outcome is dropped. Asking done() first
  // would cost a call on every completion for the rare cancelled one.
  // (CallMethodObjArgs: a tuple result must not be taken for the argument list.)
  PyObject* r = PyObject_CallMethodObjArgs(future, ok ? name<"set_result">() : name<"set_exception">(),
                                           ok ? value.get() : exc.get(), nullptr);
  if (!r) clear_error();
  Py_XDECREF(r);
}

Ref panic_exception(const std::exception_ptr& e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return owned(PyObject_CallNoArgs(PyExc_MemoryError));
  } catch (const std::exception& ex) {
    // An exhausted allocation or a value out of range is no broken invariant.
    if (PyObject* type = ordinary_exception_type(ex)) return owned(PyObject_CallFunction(type, "s", ex.what()));
    text = ex.what();
  } catch (...) {
  }
  if (text.empty()) text = "unknown error";
  return owned(PyObject_CallFunction(operation_panic_type(), "s", (kOperationPanicPrefix + text).c_str()));
}

Ref spawn(std::shared_ptr<Outcome> outcome, asio::awaitable<void> run, asio::any_io_executor executor) {
  Ref loop = running_loop();
  return spawn_on(loop.get(), std::move(outcome), std::move(run), std::move(executor));
}

Ref spawn_on(PyObject* loop, std::shared_ptr<Outcome> outcome, asio::awaitable<void> run,
             asio::any_io_executor executor) {
  // Once exit has told the module's threads to stop, no worker runs: the future would never be done.
  // A signal handler's clean-up while exit stops them, or clean-up code after its hook, fails here.
  if (threads::stopping()) raise(PyExc_RuntimeError, kExiting);
  Ref future = owned(PyObject_CallMethodObjArgs(loop, name<"create_future">(), nullptr));

  if (!executor) executor = bridge_runtime().executor();
  auto cancel = std::make_shared<CancelState>(std::move(executor));
  {
    Ref watcher = make_callable<CancelState, watch_cancel>(cancel);
    owned(PyObject_CallMethodObjArgs(future.get(), name<"add_done_callback">(), watcher.get(), nullptr));
  }

  std::shared_ptr<LoopQueue> q = queue_for(loop);
  ++q->in_flight;
  PyObject* fut = Ref(future).release();  // the queue's reference, released on the loop's thread
  asio::co_spawn(cancel->executor, std::move(run),
                 asio::bind_cancellation_slot(cancel->signal.slot(),
                                              [q, cancel, fut, outcome = std::move(outcome)](std::exception_ptr e) mutable {
                                                cancel->finished = true;
                                                if (e) outcome->panic = e;
                                                complete(q, Finished{fut, std::move(outcome), cancel});
                                              }));
  return future;
}

}  // namespace qz::py::bridge
