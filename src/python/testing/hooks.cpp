// Native hooks for the tests of the binding layer and the bridge; built only with QZ_TEST_HOOKS.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "callback/lane.h"
#include "python/binder/builder.h"
#include "python/log_level.h"
#include "python/registry.h"
#include "python/vorak/modbus_client.h"
#include "utils/log.h"
#include "utils/logging_desktop.h"
#include "utils/mutex.h"
#include "utils/threads.h"
#include "vorak/method.h"

namespace qz::py::reg {
namespace {

std::atomic<int> g_live{0};      // resources held by running `hold` operations
std::atomic<int> g_released{0};  // resources released so far

struct Resource {
  Resource() { ++g_live; }
  ~Resource() {
    --g_live;
    ++g_released;
  }
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
};

asio::awaitable<void> sleep_ms(std::uint32_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> noop_op() { co_return Status{}; }
Awaitable<void> noop() { return noop_op(); }

Awaitable<std::int64_t> sleep_value_op(std::uint32_t ms, std::int64_t value) {
  co_await sleep_ms(ms);
  co_return value;
}
Awaitable<std::int64_t> sleep_value(std::uint32_t ms, std::int64_t value) { return sleep_value_op(ms, value); }

Awaitable<int> fail_op(std::string message) { co_return Error(std::move(message)); }
Awaitable<int> fail(std::string message) { return fail_op(std::move(message)); }

Awaitable<int> panic_op(std::string message) {
  if (!message.empty() || true) panic(message);
  co_return 0;
}
Awaitable<int> panic_in_op(std::string message) { return panic_op(std::move(message)); }

void panic_now(std::string message) { panic(message); }

// The standard exceptions that input can provoke, by name, thrown on the calling thread or inside
// an operation.
void throw_std(std::string kind) {
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "length_error") throw std::length_error("vector::reserve");
  if (kind == "out_of_range") throw std::out_of_range("index out of range");
  if (kind == "overflow_error") throw std::overflow_error("overflow");
  if (kind == "invalid_argument") throw std::invalid_argument("invalid argument");
  if (kind == "logic_error") throw std::logic_error("broken");
}
Awaitable<void> throw_std_op(std::string kind) {
  throw_std(std::move(kind));
  co_return Status{};
}
Awaitable<void> throw_std_in_op(std::string kind) { return throw_std_op(std::move(kind)); }

// Holds a resource while it sleeps; a cancel must release it.
Awaitable<void> hold_op(std::uint32_t ms) {
  Resource held;
  co_await sleep_ms(ms);
  co_return Status{};
}
Awaitable<void> hold(std::uint32_t ms) { return hold_op(ms); }
int live_resources() { return g_live.load(); }
int released_resources() { return g_released.load(); }

template <class T>
Awaitable<T> ready_op(T value) {
  co_return value;
}
Awaitable<std::vector<std::uint16_t>> value_list() { return ready_op(std::vector<std::uint16_t>{1, 2, 65535}); }
Awaitable<std::string> value_str() { return ready_op(std::string("text")); }
Awaitable<bool> value_bool() { return ready_op(true); }
Awaitable<std::uint32_t> value_u32() { return ready_op(std::uint32_t{4000000000u}); }
Awaitable<LogLevel> value_row() { return ready_op(LogLevel::Warn); }

// A record from the calling thread or from a worker, for the log bridge's tests.
void log_record(std::uint8_t level, std::string target, std::string message) {
  QZ_LOG(static_cast<log::Level>(level), target, "{}", message);
}
Awaitable<void> log_on_worker_op(std::uint8_t level, std::string target, std::string message) {
  QZ_LOG(static_cast<log::Level>(level), target, "{}", message);
  co_return Status{};
}
Awaitable<void> log_on_worker(std::uint8_t level, std::string target, std::string message) {
  return log_on_worker_op(level, std::move(target), std::move(message));
}

// A record made while one of the module's mutexes is held: a test build stops there.
void log_under_a_lock(std::string target, std::string message) {
  Mutex m;
  std::lock_guard lk(m);
  QZ_WARN(target, "{}", message);
}

// Logs while a Python error is pending, then lets that error propagate: the record must reach
// Python and the error must come out of the call unchanged.
void log_with_pending_error(std::string target, std::string message) {
  PyErr_SetString(PyExc_ValueError, "pending");
  QZ_INFO(target, "{}", message);
  throw PyErrSet{};
}

// The console writer that `init_config` sets up, without the hand's configuration.
void init_console() { init_desktop_logging(log::Level::Info); }

// An object made at its first use by a maker that lets go of the interpreter lock for `pause_ms`
// and fails when `fail` is set: the way every Python object the module keeps is made.
Ref cached_object(bool fail, std::uint32_t pause_ms) {
  constinit static LazyObject cell;
  return Ref::borrow(cell.get([&]() -> PyObject* {
    {
      AllowThreads unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    if (fail) {
      PyErr_SetString(PyExc_RuntimeError, "not made");
      return nullptr;
    }
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  }));
}

// Argument conversions, echoed back.
std::vector<std::uint16_t> echo_u16_list(std::vector<std::uint16_t> v) { return v; }
std::vector<std::int16_t> echo_i16_list(std::vector<std::int16_t> v) { return v; }
std::vector<std::vector<std::uint16_t>> echo_rows(std::vector<std::vector<std::uint16_t>> v) { return v; }
bool echo_bool(bool v) { return v; }
std::string echo_str(std::string v) { return v; }
std::string echo_cstr(CString v) { return std::move(v); }
std::uint8_t echo_u8(std::uint8_t v) { return v; }
std::uint64_t echo_u64(std::uint64_t v) { return v; }
Bytes echo_bytes(BytesView v) { return Bytes{{v.data, v.data + v.size}}; }
std::string optional_arg(std::optional<std::string> v) { return v.value_or("<none>"); }
std::uint8_t echo_log_level(LogLevel v) { return to_underlying(v); }

// {method name: the most requests its operation declares} for every method of PyModbusClient;
// None where the operation's data decides.
Ref declared_requests() {
  Ref counts = owned(PyDict_New());
  for (const HandMethodRequests& m : hand_method_requests()) {
    Ref n = m.max_requests == vorak::client::kAnyRequests ? Ref::borrow(Py_None) : to_python(m.max_requests);
    check(PyDict_SetItemString(counts.get(), m.name, n.get()));
  }
  return counts;
}

// Where the process's exit is, for tests that act at one of its steps.
std::string exit_phase() {
  switch (threads::phase()) {
    case threads::Phase::running: return "running";
    case threads::Phase::closing: return "closing";
    case threads::Phase::stopping: return "stopping";
    case threads::Phase::ended: return "ended";
  }
  return "unknown";
}

// How long a thread of the module leaves a pending signal to the program's threads before it runs
// the program's Python, how many times one has begun such a wait, and how many wait now.
void set_signal_wait_ms(std::uint32_t ms) { threads::set_signal_wait(std::chrono::milliseconds(ms)); }
int signal_waits() { return threads::signal_waits(); }
int signal_waits_now() { return threads::signal_waits_now(); }

// The caller threads alive now: one lingers a while after its last lane, for tests that count the
// process's threads.
std::size_t caller_threads() { return callback::caller_threads(); }

// The reads of the program's threads' masks since the module was loaded (the first kMaskReads),
// each as [1 after a wait or 0 for recorded signals found pending, 1 if made with the interpreter
// lock held, its beginning and end (steady clock, ns)]. Whether the lock is held is asked of the
// interpreter itself, which the limited API does not offer: looked up where the process has it.
// Never destroyed: a thread of the module may read masks while the process's destructors run.
constexpr std::size_t kMaskReads = 10'000;
struct MaskReads {
  std::mutex m;
  std::vector<std::array<std::int64_t, 4>> rows;
};
MaskReads& mask_reads_seen() {
  static auto* seen = new MaskReads();
  return *seen;
}

void note_mask_read(const threads::MaskRead& read) {
  static const auto holds_the_lock = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  const auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::int64_t(std::chrono::nanoseconds(t.time_since_epoch()).count());
  };
  const std::array<std::int64_t, 4> row{read.after_wait, holds_the_lock ? holds_the_lock() : -1, ns(read.began),
                                        ns(read.ended)};
  MaskReads& seen = mask_reads_seen();
  const std::lock_guard lk(seen.m);
  if (seen.rows.size() < kMaskReads) seen.rows.push_back(row);
}

std::vector<std::vector<std::int64_t>> mask_reads() {
  MaskReads& seen = mask_reads_seen();
  std::vector<std::vector<std::int64_t>> out;
  const std::lock_guard lk(seen.m);
  for (const auto& row : seen.rows) out.emplace_back(row.begin(), row.end());
  return out;
}

}  // namespace

void add_test_hooks(PyObject* root) {
  Ref m = owned(PyModule_New("_testing"));
  PyObject* t = m.get();
  add_function(t, function_def<&noop>("noop"));
  add_function(t, function_def<&sleep_value>("sleep_value", {"ms", "value"}));
  add_function(t, function_def<&fail>("fail", {"message"}));
  add_function(t, function_def<&panic_in_op>("panic_in_op", {"message"}));
  add_function(t, function_def<&panic_now>("panic_now", {"message"}));
  add_function(t, function_def<&throw_std>("throw_std", {"kind"}));
  add_function(t, function_def<&throw_std_in_op>("throw_std_in_op", {"kind"}));
  add_function(t, function_def<&hold>("hold", {"ms"}));
  add_function(t, function_def<&live_resources>("live_resources"));
  add_function(t, function_def<&released_resources>("released_resources"));
  add_function(t, function_def<&value_list>("value_list"));
  add_function(t, function_def<&value_str>("value_str"));
  add_function(t, function_def<&value_bool>("value_bool"));
  add_function(t, function_def<&value_u32>("value_u32"));
  add_function(t, function_def<&value_row>("value_row"));
  add_function(t, function_def<&log_record>("log_record", {"level", "target", "message"}));
  add_function(t, function_def<&log_on_worker>("log_on_worker", {"level", "target", "message"}));
  add_function(t, function_def<&log_with_pending_error>("log_with_pending_error", {"target", "message"}));
  add_function(t, function_def<&log_under_a_lock>("log_under_a_lock", {"target", "message"}));
  add_function(t, function_def<&init_console>("init_console"));
  add_function(t, function_def<&cached_object>("cached_object", {"fail", "pause_ms"}));
  add_function(t, function_def<&echo_u16_list>("echo_u16_list", {"values"}));
  add_function(t, function_def<&echo_i16_list>("echo_i16_list", {"values"}));
  add_function(t, function_def<&echo_rows>("echo_rows", {"rows"}));
  add_function(t, function_def<&echo_bool>("echo_bool", {"value"}));
  add_function(t, function_def<&echo_str>("echo_str", {"value"}));
  add_function(t, function_def<&echo_cstr>("echo_cstr", {"value"}));
  add_function(t, function_def<&echo_u8>("echo_u8", {"value"}));
  add_function(t, function_def<&echo_u64>("echo_u64", {"value"}));
  add_function(t, function_def<&echo_bytes>("echo_bytes", {"value"}));
  add_function(t, function_def<&optional_arg>("optional_arg", {"value"}));
  add_function(t, function_def<&echo_log_level>("echo_log_level", {"level"}));
  add_function(t, function_def<&declared_requests>("declared_requests"));
  add_function(t, function_def<&exit_phase>("exit_phase"));
  add_function(t, function_def<&set_signal_wait_ms>("set_signal_wait_ms", {"ms"}));
  add_function(t, function_def<&signal_waits>("signal_waits"));
  add_function(t, function_def<&signal_waits_now>("signal_waits_now"));
  add_function(t, function_def<&caller_threads>("caller_threads"));
  add_function(t, function_def<&mask_reads>("mask_reads"));
  threads::observe_mask_reads(&note_mask_read);
  add_data_hooks(t);
  add_message_hooks(t);
  add_transport_hooks(t);
  add_dfu_hooks(t);
  add_ble_hooks(t);
  check(PyObject_SetAttrString(root, "_testing", t));
}

}  // namespace qz::py::reg
