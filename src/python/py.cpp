#include "python/py.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "utils/fork.h"
#include "utils/mutex.h"
#include "utils/threads.h"
#include "vorak/device_ota.h"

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
  clear_error();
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
  clear_error();
  return "<unprintable " + type_qualname(obj) + " object>";
}

bool keep_interruption() noexcept {
  if (detail::t_calls == 0 || threads::ours() || !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception))
    return false;
  if (detail::interruption_kept()) {
    PyErr_Clear();  // the first one is the call's
    return true;
  }
  PyErr_Fetch(&detail::t_kept[0], &detail::t_kept[1], &detail::t_kept[2]);
  return true;
}

void detail::raise_kept() noexcept {
  PyErr_Clear();
  PyErr_Restore(std::exchange(t_kept[0], nullptr), std::exchange(t_kept[1], nullptr), std::exchange(t_kept[2], nullptr));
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

// A thread's record while it is inside the gate: what it calls now, for the exit hook.
struct Inside {
  std::atomic<const char*> calling{nullptr};  // an interned name, or null
  int depth = 0;                               // its holds of the gate, under Gate::m
};
thread_local Inside t_inside;

// Exit's phase moves on under m where the gate reads it: to `closing` (no one enters) and to
// `stopping` (exit waits no more: a thread still inside parks as it leaves).
struct Gate {
  Mutex m;
  CondVar idle;
  int active = 0;
  std::vector<Inside*> inside;  // the threads inside, under m
};
std::atomic<Gate*> g_gate{nullptr};

Gate& gate() {
  // Used by worker threads until the process ends. Workers inside the gate when the process forks
  // do not exist in the child: it starts with none, or its exit would wait for them for ever.
  static auto* g = [] {
    auto* made = new Gate();
    g_gate.store(made);
    fork::hold_across(made->m);
    fork::in_child([] {
      g_gate.load()->active = 0;
      g_gate.load()->inside.clear();
      t_inside.depth = 0;
    });
    return made;
  }();
  return *g;
}

// Under g.m: enters the gate unless it is closed. Inside, a thread of the module's is away: exit
// waits for it as a call, a bounded time.
bool enter(Gate& g) {
  if (threads::phase() != threads::Phase::running) return false;
  ++g.active;
  if (t_inside.depth++ == 0) {
    g.inside.push_back(&t_inside);
    threads::set_away(true);
  }
  return true;
}

// Leaves the gate, or, once exit has stopped waiting for the threads inside it, parks this one:
// the module's code it would come back to may be torn down by the process's destructors meanwhile.
// `locked`: the thread holds the interpreter lock, which it lets go of first.
void leave_or_park(Gate& g, bool locked) {
  std::unique_lock lk(g.m);
  if (threads::stopping()) {
    lk.unlock();
    if (locked) PyEval_SaveThread();
    threads::park_for_ever();
  }
  if (--t_inside.depth == 0) {
    std::erase(g.inside, &t_inside);
    threads::set_away(false);
  }
  if (--g.active == 0) g.idle.notify_all();
}

// Names interned for the life of the process (the exit hook may read one while its callable is
// gone), at most kNames of them: a program that makes ever new names gets the generic one.
constexpr std::size_t kNames = 1024;
constexpr std::size_t kNameBytes = 80;
constexpr const char* kUnnamed = "a call into Python";

const char* intern(std::string name) {
  static auto* names = new std::set<std::string>();  // the interpreter lock serialises its users
  if (names->size() >= kNames && !names->count(name)) return "a callback";
  return names->insert(std::move(name)).first->c_str();
}

std::string text_attribute(PyObject* obj, const char* attr) {
  std::string out;
  if (PyObject* v = PyObject_GetAttrString(obj, attr)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &n) : nullptr;
    if (s) out.assign(s, std::size_t(n));
    Py_DECREF(v);
  }
  clear_error();
  return out;
}

// The names of the calls still running inside the gate (under g.m).
std::vector<std::string> running_calls(Gate& g) {
  std::vector<std::string> out;
  for (Inside* in : g.inside) {
    const char* name = in->calling.load(std::memory_order_relaxed);
    out.emplace_back(name ? name : kUnnamed);
  }
  return out;
}

// A bounded list of names for a line of the exit hook's.
std::string listed(const std::vector<std::string>& names) {
  constexpr std::size_t kListed = 8;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kListed; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kListed) out += ", and " + std::to_string(names.size() - kListed) + " more";
  return out;
}

// What the exit hook writes, on the process's standard error itself: whatever the program put in
// sys.stderr may deliver nothing any more by then (a notebook kernel's stream, as the kernel shuts
// down). What the process's own stream still buffers goes first, so the lines keep their place.
void write_stderr(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (PyObject* own = PySys_GetObject("__stderr__"); own && own != Py_None) {  // borrowed
    PyObject* r = PyObject_CallMethod(own, "flush", nullptr);
    Py_XDECREF(r);
    PyErr_Clear();
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  PyErr_Restore(type, value, tb);
}

// How long the module's threads have to stop once exit has done waiting for the calls into Python,
// when that used up kExitWaitSeconds: they stop between two steps of their work, within
// milliseconds. After a Ctrl-C, the hook waits for them at most kInterruptedGrace from it.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kInterruptedGrace = std::chrono::milliseconds(500);
// How often a wait of the hook looks for a signal whose handler raised.
constexpr auto kSignalLook = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

// A wait of the exit hook's, in steps of kSignalLook with the interpreter lock released, each
// followed by a look at the signals (the hook runs on the main thread, where their handlers run):
// `step(until)` waits at most until then and says whether the wait is over. Every wait of the hook
// goes through here, and the hook's end looks once more, so that a signal that comes at any step
// of it is taken by it. A signal handler that raises (Ctrl-C) ends the wait, at once or after
// `grace`; the raised exception is let go of: the program's exit status is its own, and the hook's
// line tells of the interruption.
class ExitWaits {
 public:
  bool interrupted() const noexcept { return interrupted_.has_value(); }

  // Whether `until` was reached before `step` said the wait is over.
  template <class Step>
  bool wait(Clock::time_point until, Clock::duration grace, Step step) {
    for (;;) {
      if (interrupted_) until = std::min(until, *interrupted_ + grace);
      bool over = false;
      {
        AllowThreads unlocked;
        over = step(std::min(until, Clock::now() + kSignalLook));
      }
      if (over) return false;
      look();
      if (Clock::now() >= until) return true;
    }
  }

  void look() {
    if (PyErr_CheckSignals() == 0) return;
    PyErr_Clear();
    if (!interrupted_) interrupted_ = Clock::now();
  }

 private:
  std::optional<Clock::time_point> interrupted_;
};

// Closes the gate, then waits for the threads inside it (a callback, a logging handler) with the
// interpreter lock released, as they may be waiting for it: until they have left, kExitWaitSeconds
// have passed, or a signal handler raises (Ctrl-C), as in any wait of the main thread. Past that
// it names on stderr the calls it stopped waiting for, and the interpreter goes on to its end
// without them; the program's exit status is its own (an interruption is told by that line alone).
// A thread left behind takes the lock no more (Gil), one that comes back from its call parks
// (leave_or_park), and one that comes back into the interpreter during its finalization stays
// parked (call_named). Then it stops every other thread of the module's, the updates' among them,
// and waits for them: the process's destructors run once the interpreter has finalized, and free
// what they use. A thread that does not stop in time is named, and parks where it next looks
// (threads::checkpoint). An update stopped so leaves its hand part-way: a line says so.
PyObject* exit_hook(PyObject*, PyObject*) {
  if (threads::phase() != threads::Phase::running) Py_RETURN_NONE;  // run before (atexit._run_exitfuncs)
  Gate& g = gate();
  {
    std::lock_guard lk(g.m);
    threads::set_phase(threads::Phase::closing);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(kExitWaitSeconds);
  ExitWaits waits;
  std::vector<std::string> left;
  waits.wait(deadline, Clock::duration::zero(), [&g](Clock::time_point until) {
    std::unique_lock lk(g.m);
    return g.idle.wait_until(lk, until, [&g] { return g.active == 0; });
  });
  {
    std::lock_guard lk(g.m);
    left = running_calls(g);  // none, if they have just left
    // With the interpreter lock held (see Pin).
    threads::set_phase(threads::Phase::stopping);
  }
  const bool calls_interrupted = waits.interrupted();

  {
    AllowThreads unlocked;  // the stop functions take the module's locks: none with the interpreter lock held
    threads::stop_all();
  }
  const bool threads_timed_out =
      waits.wait(std::max(deadline, Clock::now() + kStopGrace), kInterruptedGrace, &threads::wait_all);
  const bool threads_interrupted = waits.interrupted();
  const std::vector<std::string> given_up = threads_timed_out ? threads::still_running() : std::vector<std::string>{};

  std::vector<std::string> lines;
  if (!left.empty())
    lines.push_back("qz_device_sdk: stopped waiting at exit for callbacks still running (" +
                    (calls_interrupted ? std::string("interrupted") : std::to_string(kExitWaitSeconds) + " s") +
                    "): " + listed(left));
  if (!given_up.empty())
    lines.push_back(std::string("qz_device_sdk: stopped waiting at exit for threads of the module still running (") +
                    (threads_interrupted ? "interrupted" : "time up") + "): " + listed(given_up));
  for (const vorak::UpdateUnderway& update : vorak::updates_underway())
    lines.push_back(update.running
                        ? "qz_device_sdk: could not stop a firmware update still running at exit, it runs on and its "
                          "hand is left part-way through it: " + update.who
                        : "qz_device_sdk: stopped a firmware update still running at exit, its hand is left part-way "
                          "through it: " + update.who);
  write_stderr(lines);
  waits.look();
  threads::set_phase(threads::Phase::ended);
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_qz_device_sdk_exit", exit_hook, METH_NOARGS, nullptr};

constexpr const char* kThreadCleanUp = "the clean-up of a thread's data (threading.local)";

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
      if (!enter(g)) return;  // the interpreter is going away, and its thread states with it
    }
    parked_if_ended([] { PyEval_RestoreThread(PyGILState_GetThisThreadState()); });
    // Past exit's wait its thread state is the finalizing interpreter's to delete. Moved on only by
    // a thread holding the lock, so it stays as seen until the release.
    if (threads::stopping()) leave_or_park(g, true);
    // Clearing the thread state may run the program's Python (what its thread-local data holds),
    // for as long as that takes: a call that exit may give up on, like a callback.
    call_named(kThreadCleanUp, [] {
      const threads::ProgramSignals program;
      PyGILState_Release(PyGILState_UNLOCKED);  // the outer hold: the thread state is cleared and deleted
    });
    leave_or_park(g, false);
  }
};

}  // namespace

Gil::Gil() noexcept {
  Gate& g = gate();
  {
    std::lock_guard lk(g.m);
    if (!enter(g)) return;
  }
  thread_local Pin pin;
  if (!pin.pinned && PyGILState_GetThisThreadState() == nullptr) {
    pin.pinned = true;
    parked_if_ended([] { PyGILState_Ensure(); });
    PyEval_SaveThread();
  }
  state_ = parked_if_ended([] { return PyGILState_Ensure(); });
  held_ = true;
  if (t_inside.depth != 1) return;
  signals_.emplace();
  if (signals_->to_settle()) {
    // With the lock let go of: the program's threads run meanwhile, the one to take the signal
    // among them, which may need the lock for that (Python that takes it with sigtimedwait); and
    // the read of their masks, whose cost grows with them, holds none of them up.
    PyThreadState* state = PyEval_SaveThread();
    signals_->leave_to_the_program();
    parked_if_ended([state] { PyEval_RestoreThread(state); });
    threads::ProgramSignals::refresh();
  }
}

Gil::~Gil() {
  if (!held_) return;
  signals_.reset();
  PyGILState_Release(state_);
  // A thread that held the lock before (a Python thread) still holds it.
  leave_or_park(gate(), state_ == PyGILState_LOCKED);
}

const char* callable_name(PyObject* callable) {
  std::string qualname = text_attribute(callable, "__qualname__");
  PyObject* owner = callable;  // what says the module: the callable, or the type of a callable object
  if (qualname.empty()) {
    qualname = type_qualname(callable);
    owner = reinterpret_cast<PyObject*>(Py_TYPE(callable));
  }
  const std::string module = text_attribute(owner, "__module__");
  std::string name = module.empty() ? qualname : module + "." + qualname;
  if (name.size() > kNameBytes) {  // cut on a character's first byte
    std::size_t cut = kNameBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut) + "...";
  }
  return intern(std::move(name));
}

namespace detail {

// Only the thread itself writes its name; the exit hook reads it.
const char* name_call(const char* name) noexcept {
  const char* outer = t_inside.calling.load(std::memory_order_relaxed);
  if (!outer) t_inside.calling.store(name, std::memory_order_relaxed);
  return outer;
}

void set_call_name(const char* name) noexcept { t_inside.calling.store(name, std::memory_order_relaxed); }

}  // namespace detail

void install_exit_hook() {
  threads::keep_program_signals();
  PyObject* atexit = import_cached("atexit");
  Ref hook = owned(PyCFunction_New(&kExitHookDef, nullptr));
  owned(PyObject_CallMethod(atexit, "register", "O", hook.get()));
}

}  // namespace qz::py
