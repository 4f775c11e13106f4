#include "python/py.h"

#include <atomic>
#include <map>
#include <mutex>

#include "utils/fork.h"
#include "utils/mutex.h"
#include "utils/runtime.h"

namespace qz::py {

std::string type_qualname(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  if (name && PyUnicode_Check(name)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name, &n)) {
      std::string out(s, std::size_t(n));
      Py_DECREF(name);
      return out;
    }
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return "<failed to extract type name>";
}

std::string to_text(PyObject* obj) {
  PyObject* s = PyObject_Str(obj);
  if (s) {
    Py_ssize_t n = 0;
    if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) {
      std::string out(c, std::size_t(n));
      Py_DECREF(s);
      return out;
    }
    Py_DECREF(s);
  }
  PyErr_Clear();
  return "<unprintable " + type_qualname(obj) + " object>";
}

PyObject* import_cached(const char* module) {
  // Interpreter lock held: the map needs no lock of its own. Modules are kept for the process.
  static auto* modules = new std::map<std::string, PyObject*>();
  auto it = modules->find(module);
  if (it != modules->end()) return it->second;
  PyObject* m = PyImport_ImportModule(module);
  if (!m) throw PyErrSet{};
  // The import may have let another thread in that imported it too: keep one reference.
  auto [kept, fresh] = modules->emplace(module, m);
  if (!fresh) Py_DECREF(m);
  return kept->second;
}

namespace {

struct Gate {
  Mutex m;
  CondVar idle;
  bool open = true;
  int active = 0;
};
std::atomic<Gate*> g_gate{nullptr};

Gate& gate() {
  // Used by worker threads until the process ends. Workers inside the gate when the process forks
  // do not exist in the child: it starts with none, or its exit would wait for them for ever.
  static auto* g = [] {
    auto* made = new Gate();
    g_gate.store(made);
    fork::hold_across(made->m);
    fork::in_child([] { g_gate.load()->active = 0; });
    return made;
  }();
  return *g;
}

PyObject* exit_hook(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lk(g.m);
    g.open = false;
  }
  {
    // Workers already inside the gate may be waiting for the lock this thread holds.
    AllowThreads unlocked;
    std::unique_lock lk(g.m);
    g.idle.wait(lk, [&] { return g.active == 0; });
  }
  halt_runtimes();
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_qz_device_sdk_exit", exit_hook, METH_NOARGS, nullptr};

// A native thread's first use makes its thread state and keeps it (one outer hold, released at
// once), so later holds only take the lock instead of creating and destroying a thread state. The
// thread state goes when the thread ends (a caller thread that had nothing to do, a worker's thread
// that was left to a held call), or each such thread would leave one behind.
struct Pin {
  bool pinned = false;
  ~Pin() {
    if (!pinned) return;
    Gate& g = gate();
    {
      std::lock_guard lk(g.m);
      if (!g.open) return;  // the interpreter is going away, and its thread states with it
      ++g.active;
    }
    PyEval_RestoreThread(PyGILState_GetThisThreadState());
    PyGILState_Release(PyGILState_UNLOCKED);  // the outer hold: the thread state is cleared and deleted
    std::lock_guard lk(g.m);
    if (--g.active == 0) g.idle.notify_all();
  }
};

}  // namespace

Gil::Gil() noexcept {
  Gate& g = gate();
  {
    std::lock_guard lk(g.m);
    if (!g.open) return;
    ++g.active;
  }
  thread_local Pin pin;
  if (!pin.pinned && PyGILState_GetThisThreadState() == nullptr) {
    pin.pinned = true;
    PyGILState_Ensure();
    PyEval_SaveThread();
  }
  state_ = PyGILState_Ensure();
  held_ = true;
}

Gil::~Gil() {
  if (!held_) return;
  PyGILState_Release(state_);
  Gate& g = gate();
  std::lock_guard lk(g.m);
  if (--g.active == 0) g.idle.notify_all();
}

bool shutting_down() noexcept {
  Gate& g = gate();
  std::lock_guard lk(g.m);
  return !g.open;
}

void install_exit_hook() {
  PyObject* atexit = import_cached("atexit");
  Ref hook = owned(PyCFunction_New(&kExitHookDef, nullptr));
  owned(PyObject_CallMethod(atexit, "register", "O", hook.get()));
}

}  // namespace qz::py
