#include "python/vorak/dfu_callbacks.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <asio/post.hpp>

#include "utils/log.h"
#include "utils/runtime.h"
#include "vorak/client.h"

namespace qz::py {
namespace {

using Report = std::variant<std::uint8_t, float>;  // a state value or a progress fraction

// "PyErr { type: <class 'ValueError'>, value: ValueError('boom'), traceback: Some("  File ...") }"
std::string describe_exception(PyObject* type, PyObject* value, PyObject* tb) {
  auto repr = [](PyObject* o) -> std::string {
    if (!o) return "None";
    PyObject* r = PyObject_Repr(o);
    if (!r) {
      PyErr_Clear();
      return "<unprintable>";
    }
    std::string out = to_text(r);
    Py_DECREF(r);
    return out;
  };
  std::string trace = "None";
  if (tb) {
    PyObject* mod = nullptr;
    try {
      mod = import_cached("traceback");
    } catch (const PyErrSet&) {
    }
    if (mod) {
      PyObject* lines = PyObject_CallMethod(mod, "format_tb", "O", tb);
      PyObject* empty = lines ? PyUnicode_FromString("") : nullptr;
      PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
      if (joined) trace = "Some(" + repr(joined) + ")";
      Py_XDECREF(joined);
      Py_XDECREF(empty);
      Py_XDECREF(lines);
    }
    PyErr_Clear();
  }
  return "PyErr { type: " + repr(type) + ", value: " + repr(value) + ", traceback: " + trace + " }";
}

// One Python callable with the reports waiting for it. A report queues and, unless a drain is
// already under way, starts one; the drain calls the callable for each report in turn.
class ReportQueue : public std::enable_shared_from_this<ReportQueue> {
 public:
  explicit ReportQueue(Ref callable) : callable_(std::move(callable)), executor_(bridge_runtime().executor()) {}
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;
  // The last holder may go on a worker: the reference is let go under the interpreter lock, or
  // kept once the interpreter is shutting down.
  ~ReportQueue() {
    Gil gil;
    if (gil.held())
      callable_ = Ref();
    else
      callable_.release();
  }

  void push(std::uint8_t slave, Report report) {
    {
      std::lock_guard lk(m_);
      pending_.emplace_back(slave, report);
      if (draining_) return;
      draining_ = true;
    }
    asio::post(executor_, [self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::deque<std::pair<std::uint8_t, Report>> batch;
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
      for (const auto& [slave, report] : batch) call(slave, report);
    }
  }

  void call(std::uint8_t slave, const Report& report) {
    PyObject* value = std::holds_alternative<std::uint8_t>(report)
                          ? PyLong_FromUnsignedLong(std::get<std::uint8_t>(report))
                          : PyFloat_FromDouble(static_cast<double>(std::get<float>(report)));
    PyObject* id = value ? PyLong_FromUnsignedLong(slave) : nullptr;
    PyObject* args = id ? PyTuple_Pack(2, id, value) : nullptr;
    PyObject* result = args ? PyObject_Call(callable_.get(), args, nullptr) : nullptr;
    if (!result) {
      PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &exc, &tb);
      PyErr_NormalizeException(&type, &exc, &tb);
      const std::string text = describe_exception(type, exc, tb);
      Py_XDECREF(type);
      Py_XDECREF(exc);
      Py_XDECREF(tb);
      QZ_ERROR(vorak::client::kClientTarget, "Failed to call Python callback: {}", text);
    }
    Py_XDECREF(result);
    Py_XDECREF(args);
    Py_XDECREF(id);
    Py_XDECREF(value);
  }

  Ref callable_;
  asio::any_io_executor executor_;
  std::mutex m_;
  std::deque<std::pair<std::uint8_t, Report>> pending_;
  bool draining_ = false;
};

}  // namespace

vorak::DfuStateCallback dfu_state_callback(Ref callable, std::uint8_t slave) {
  auto queue = std::make_shared<ReportQueue>(std::move(callable));
  return [queue, slave](vorak::DfuState state) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU state: {}", state);
    queue->push(slave, to_underlying(state));
  };
}

vorak::DfuProgressCallback dfu_progress_callback(Ref callable, std::uint8_t slave) {
  auto queue = std::make_shared<ReportQueue>(std::move(callable));
  return [queue, slave](float fraction) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU progress: {:.2f}%", fraction * 100.0f);
    queue->push(slave, fraction);
  };
}

}  // namespace qz::py
