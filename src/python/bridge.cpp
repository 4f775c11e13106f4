#include "python/bridge.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "python/binder/errors.h"
#include "utils/runtime.h"

namespace qz::py::bridge {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// The operation's side of cancellation; touched only on its strand.
struct CancelState {
  explicit CancelState(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;
  bool finished = false;
};

struct LoopQueue;

// One finished operation waiting for its loop.
struct Finished {
  PyObject* future;  // strong; released on the loop's thread
  std::shared_ptr<Outcome> outcome;
};

// Completions for one event loop. Workers append; the first append after a drain schedules one
// wake-up of the loop, so a burst of completions costs the loop a single wake-up.
struct LoopQueue {
  // Python side, touched only with the interpreter lock held.
  PyObject* loop = nullptr;                  // strong while operations are in flight
  PyObject* call_soon_threadsafe = nullptr;  // strong, bound method of `loop`
  std::size_t in_flight = 0;

  std::mutex m;
  std::vector<Finished> items;
  bool scheduled = false;
};

// Loops with operations in flight (interpreter lock held for every access).
std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>>& queues() {
  static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>>();
  return *map;
}

void finish_one(const std::shared_ptr<LoopQueue>& q) {
  if (--q->in_flight != 0) return;
  queues().erase(q->loop);
  Py_CLEAR(q->call_soon_threadsafe);
  Py_CLEAR(q->loop);
}

void deliver(Finished& f) {
  PyObject* done = PyObject_CallMethod(f.future, "done", nullptr);
  int is_done = done ? PyObject_IsTrue(done) : -1;
  Py_XDECREF(done);
  if (is_done < 0) {
    PyErr_Print();
    is_done = 0;
  }
  if (is_done == 0) {
    Ref value, exc;
    bool ok = false;
    try {
      ok = f.outcome->convert(value, exc);
    } catch (...) {
      set_error_from_current_exception();
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      Py_XDECREF(t);
      Py_XDECREF(tb);
      exc = Ref::steal(v);
    }
    // (CallMethodObjArgs: a tuple result must not be taken for the argument list.)
    static PyObject* set_result = PyUnicode_InternFromString("set_result");
    static PyObject* set_exception = PyUnicode_InternFromString("set_exception");
    PyObject* r = PyObject_CallMethodObjArgs(f.future, ok ? set_result : set_exception,
                                             ok ? value.get() : exc.get(), nullptr);
    if (!r) PyErr_Clear();  // the future was finished meanwhile
    Py_XDECREF(r);
  }
  Py_DECREF(f.future);
  f.outcome.reset();
}

// ---- the two small Python callables of the bridge ----

struct Waker {
  PyObject_HEAD
  std::shared_ptr<LoopQueue>* queue;
  bool ran;
};

void take_items(LoopQueue& q, std::vector<Finished>& out) {
  std::lock_guard lk(q.m);
  out.swap(q.items);
  q.scheduled = false;
}

PyObject* waker_call(PyObject* self, PyObject*, PyObject*) {
  auto* w = reinterpret_cast<Waker*>(self);
  w->ran = true;
  std::shared_ptr<LoopQueue> q = *w->queue;
  std::vector<Finished> items;
  take_items(*q, items);
  for (Finished& f : items) {
    deliver(f);
    finish_one(q);
  }
  Py_RETURN_NONE;
}

void waker_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<Waker*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (!w->ran && w->queue) {
    // Never ran: the loop was closed. Abandon what waits; the futures stay pending.
    std::shared_ptr<LoopQueue> q = *w->queue;
    std::vector<Finished> items;
    take_items(*q, items);
    for (Finished& f : items) {
      Py_DECREF(f.future);
      finish_one(q);
    }
  }
  delete w->queue;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

struct Watcher {
  PyObject_HEAD
  std::shared_ptr<CancelState>* cancel;
};

PyObject* watcher_call(PyObject* self, PyObject* args, PyObject*) {
  PyObject* future = nullptr;
  if (!PyArg_UnpackTuple(args, "CancelWatcher", 1, 1, &future)) return nullptr;
  PyObject* r = PyObject_CallMethod(future, "cancelled", nullptr);
  int cancelled = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  if (cancelled < 0) {
    PyErr_Print();
    cancelled = 0;
  }
  if (cancelled) {
    std::shared_ptr<CancelState> cs = *reinterpret_cast<Watcher*>(self)->cancel;
    asio::post(cs->strand, [cs] {
      if (!cs->finished) cs->signal.emit(asio::cancellation_type::all);
    });
  }
  Py_RETURN_NONE;
}

void watcher_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Watcher*>(self)->cancel;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyTypeObject* make_internal_type(const char* name, int size, void* call, void* dealloc) {
  PyType_Slot slots[] = {{Py_tp_call, call}, {Py_tp_dealloc, dealloc}, {0, nullptr}};
  PyType_Spec spec{name, size, 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(owned(PyType_FromSpec(&spec)).release());
}

PyTypeObject* waker_type() {
  static PyTypeObject* t = make_internal_type("qz_device_sdk.FutureCompleter", sizeof(Waker),
                                              reinterpret_cast<void*>(&waker_call), reinterpret_cast<void*>(&waker_dealloc));
  return t;
}
PyTypeObject* watcher_type() {
  static PyTypeObject* t = make_internal_type("qz_device_sdk.CancelWatcher", sizeof(Watcher),
                                              reinterpret_cast<void*>(&watcher_call), reinterpret_cast<void*>(&watcher_dealloc));
  return t;
}

template <class T>
T* new_internal(PyTypeObject* type) {
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (!obj) throw PyErrSet{};
  return reinterpret_cast<T*>(obj);
}

// On a worker: queue the finished operation and wake its loop if no wake-up is pending.
void complete(const std::shared_ptr<LoopQueue>& q, Finished f) {
  bool wake = false;
  {
    std::lock_guard lk(q->m);
    q->items.push_back(std::move(f));
    wake = !std::exchange(q->scheduled, true);
  }
  if (!wake) return;
  Gil gil;
  if (!gil.held()) return;  // the interpreter is exiting: nothing can be delivered any more
  auto* w = reinterpret_cast<Waker*>(PyType_GenericAlloc(waker_type(), 0));
  if (!w) {
    PyErr_Print();
    return;
  }
  w->queue = new std::shared_ptr<LoopQueue>(q);
  w->ran = false;
  PyObject* r = PyObject_CallFunctionObjArgs(q->call_soon_threadsafe, reinterpret_cast<PyObject*>(w), nullptr);
  if (!r) PyErr_Print();  // e.g. the loop is closed
  Py_XDECREF(r);
  Py_DECREF(reinterpret_cast<PyObject*>(w));  // a waker that cannot run abandons the queue
}

std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  auto& map = queues();
  auto it = map.find(loop);
  if (it != map.end()) return it->second;
  auto q = std::make_shared<LoopQueue>();
  q->call_soon_threadsafe = owned(PyObject_GetAttrString(loop, "call_soon_threadsafe")).release();
  Py_INCREF(loop);
  q->loop = loop;
  map.emplace(loop, q);
  return q;
}

PyObject* running_loop() {
  static PyObject* get_running_loop = owned(PyObject_GetAttrString(import_cached("asyncio"), "get_running_loop")).release();
  return owned(PyObject_CallNoArgs(get_running_loop)).release();
}

}  // namespace

Ref panic_exception(const std::exception_ptr& e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  if (text.empty()) text = "unknown error";
  return owned(PyObject_CallFunction(operation_panic_type(), "s", (kOperationPanicPrefix + text).c_str()));
}

Ref spawn(std::shared_ptr<Outcome> outcome, asio::awaitable<void> run) {
  Ref loop = Ref::steal(running_loop());
  Ref future = owned(PyObject_CallMethod(loop.get(), "create_future", nullptr));

  auto cancel = std::make_shared<CancelState>(asio::make_strand(bridge_runtime().context()));
  {
    auto* w = new_internal<Watcher>(watcher_type());
    w->cancel = new std::shared_ptr<CancelState>(cancel);
    Ref watcher = Ref::steal(reinterpret_cast<PyObject*>(w));
    static PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
    owned(PyObject_CallMethodObjArgs(future.get(), add_done_callback, watcher.get(), nullptr));
  }

  std::shared_ptr<LoopQueue> q = queue_for(loop.get());
  ++q->in_flight;
  PyObject* fut = Ref(future).release();  // the queue's reference, released on the loop's thread
  asio::co_spawn(cancel->strand, std::move(run),
                 asio::bind_cancellation_slot(cancel->signal.slot(),
                                              [q, cancel, fut, outcome = std::move(outcome)](std::exception_ptr e) mutable {
                                                cancel->finished = true;
                                                if (e) outcome->panic = e;
                                                complete(q, Finished{fut, std::move(outcome)});
                                              }));
  return future;
}

}  // namespace qz::py::bridge
