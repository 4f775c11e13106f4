#include "python/log_bridge.h"

#include <atomic>
#include <map>
#include <string>

#include "python/binder/errors.h"
#include "python/error_text.h"
#include "utils/log.h"
#include "utils/panic.h"

namespace qz::py {
namespace {

using log::Level;

constexpr std::string_view kTarget = "qz_device_sdk::python::log_bridge";

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
    case Level::Off: break;
  }
  return 0;
}

struct Entry {
  PyObject* logger;  // kept for the life of the process
  Level level;       // the most verbose level the logger was enabled for when first seen
};

using Cache = std::map<std::string, Entry, std::less<>>;

// Records go to `logging.getLogger(target with "::" -> ".")`. Each target's logger and level are
// looked up at its first record and cached for the life of the process; the cache is replaced
// whole (copy on write) so lookups from any thread take no lock.
class PythonLogBridge final : public log::Logger {
 public:
  explicit PythonLogBridge(PyObject* logging) : logging_(logging) {}

  bool enabled(Level level, std::string_view target) const override {
    if (level > Level::Debug) return false;
    const Cache* cache = cache_.load(std::memory_order_acquire);
    auto it = cache->find(target);
    return it == cache->end() || level <= it->second.level;
  }

  void log(const log::Record& r) override {
    if (!enabled(r.level, r.target)) return;
    Gil gil;
    if (!gil.held()) return;
    PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_tb = nullptr;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    // What emit holds that needs cleaning up touches no Python (its texts).
    call_named(kLoggingHandler, [&] { emit(r); });
    PyErr_Restore(saved_type, saved_value, saved_tb);
  }

 private:
  // What logging raised for a record. A failing handler never fails the statement, as logging's
  // own handlers catch Exception. An interruption (KeyboardInterrupt, SystemExit) logging lets
  // through: on a thread of the program's, the module's call raises it (keep_interruption); on one
  // of the module's, which has no caller, it is one Error record, as a callback's error is (and one
  // that the record's own handlers raise is dropped).
  static void failed() {
    thread_local bool reporting = false;
    if (PyErr_ExceptionMatches(PyExc_Exception) || keep_interruption() || reporting) {
      PyErr_Clear();
      return;
    }
    struct Reporting {
      Reporting() { reporting = true; }
      ~Reporting() { reporting = false; }
    } in_report;
    log_error(kTarget, "Error calling a logging handler: ", ErrorForm::debug_trace);
  }

  void emit(const log::Record& r) {
    std::string name(r.target);
    for (std::size_t pos = 0; (pos = name.find("::", pos)) != std::string::npos;) name.replace(pos, 2, ".");
    const int level = python_level(r.level);

    const Cache* cache = cache_.load(std::memory_order_acquire);
    auto it = cache->find(r.target);
    PyObject* logger = it != cache->end() ? it->second.logger : nullptr;
    const bool cached = logger != nullptr;
    if (!cached) {
      logger = PyObject_CallMethod(logging_, "getLogger", "s#", name.data(), Py_ssize_t(name.size()));
      if (!logger) {
        failed();
        return;
      }
    }
    if (is_enabled(logger, level) == 1) {
      PyObject* record = PyObject_CallMethod(logger, "makeRecord", "s#iziz#()O", name.data(), Py_ssize_t(name.size()),
                                             level, r.file, r.line, r.message.data(), Py_ssize_t(r.message.size()),
                                             Py_None);
      if (record) {
        try {
          Py_XDECREF(PyObject_CallMethodObjArgs(logger, py::name<"handle">(), record, nullptr));
        } catch (const PyErrSet&) {
        }
        Py_DECREF(record);
      }
      if (PyErr_Occurred()) failed();
    }
    if (!cached) remember(std::string(r.target), logger);
  }

  // 1, 0, or -1 when the logger failed to say; no exception is left set either way, so that the
  // next call into Python starts clean.
  static int is_enabled(PyObject* logger, int level) {
    PyObject* r = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
    int v = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    if (v < 0) clear_error();
    return v;
  }

  // Interpreter lock held: writers are serialised by it.
  void remember(std::string target, PyObject* logger) {
    Level level = Level::Off;
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      int on = is_enabled(logger, python_level(l));
      if (on < 0) {
        level = Level::Trace;
        break;
      }
      if (on == 1) {
        level = l;
        break;
      }
    }
    const Cache* old = cache_.load(std::memory_order_acquire);
    if (old->count(target)) {
      Py_DECREF(logger);
      return;
    }
    auto* next = new Cache(*old);
    next->emplace(std::move(target), Entry{logger, level});
    cache_.store(next, std::memory_order_release);
    // The old snapshot may still be read by another thread; the few of them are kept.
  }

  PyObject* logging_;
  std::atomic<const Cache*> cache_{new Cache()};
};

}  // namespace

void install_log_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    std::string why = v ? type_qualname(v) + ": " + to_text(v) : "unknown error";
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    panic("Failed to initialize python logging: " + why);
  }
  if (!log::set_logger(new PythonLogBridge(logging), Level::Debug))
    panic("Failed to initialize python logging: a logger is already installed");
}

}  // namespace qz::py
