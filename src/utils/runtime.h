// The two process-wide runtimes. Each is a pool of workers, every worker a thread running its own
// io_context: a task stays on the worker it was started on, so its I/O completions and timers never
// hop between threads. BRIDGE_RUNTIME runs every awaitable and every task started from one;
// RUNTIME runs the BLE central's tasks. Both are built on first use and never destroyed; a forked
// child builds its own on first use and leaves the parent's alone (their threads are not there).
// No callback runs on a BRIDGE_RUNTIME worker: what is for Python goes to the caller threads
// (callback/lane.h). A worker calls into Python only to hand a log record to `logging` (its
// handlers run there, as the README says) and to let go of a Python callable whose last holder
// was its device code (a firmware update's callables, replaced or ended). RUNTIME's workers host
// calls (Runtime::Worker): the central's callbacks run on its worker, between its handlers, for a
// share of its time; past it they wait elsewhere, and a call that holds the worker too long is left
// to its thread while a new thread takes the worker over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "utils/mutex.h"
#include "utils/threads.h"

namespace qz {

class HeldCallWatch;

class Runtime {
 public:
  class Worker;
  enum class Calls : bool { elsewhere, hosted };

  // workers == 0: one per core (at least two). `calls`: whether code on the workers may make calls
  // that block (Worker::enter_call). `label`: what exit's line calls a worker it gave up on. The
  // workers are halted when exit stops the module's threads, without running what is still queued.
  explicit Runtime(unsigned workers = 0, Calls calls = Calls::elsewhere, const char* label = "a runtime's worker");
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers and waits for their threads, those retired included: a retired thread's
  // call must be able to return.
  ~Runtime();

  // The executor of the next worker, in turn: where a new task (or a new device) should live.
  asio::any_io_executor executor() noexcept;
  std::size_t worker_count() const noexcept { return workers_.size(); }

 private:
  void halt() noexcept;
  friend class Worker;
  friend class HeldCallWatch;
  void serve(Worker& w);
  void serve_hosted(Worker& w);
  void retired_thread_started();
  void retired_thread_ended();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  const Calls calls_;
  Mutex retired_m_;
  CondVar retired_cv_;
  std::size_t retired_running_ = 0;  // retired threads that have not ended yet
  const char* label_;
  std::optional<threads::OnStop> on_stop_;  // halts the workers at exit
};

// A thread running its own io_context. On a runtime that hosts calls, code on the worker may hand
// it work that makes calls which can block (callbacks into Python): run_between() runs it on the
// worker's thread after the handler that runs now, outside every handler, so that neither asio's
// nor the worker's own code is on the stack below such a call or runs after it. Each call is
// bracketed by enter_call() and end_call().
//
// The calls made one after another between two turns of the io_context form a stretch, and the
// worker's handlers wait for all of it, whatever each call takes. So the limits are the stretch's:
// once it has lasted kShare, enter_call() refuses further calls (the work that would make them goes
// elsewhere); a call under way when it has lasted kHeldLimit is left to its thread, which the
// worker retires: a new thread runs the worker from then on (its handlers, its work between them),
// so the worker's devices go on. The retired thread, once its call has returned (end_call() says
// false), runs nothing more of the worker: what it had not done it hands back with post(), and its
// work ends.
class Runtime::Worker {
 public:
  // A stretch of calls that lasts this long loses the worker: the worker's handlers wait at most
  // about as long. While calls are made the watch looks once per limit, a wake-up each time.
  static constexpr std::chrono::milliseconds kHeldLimit{50};
  // A stretch that has lasted this long makes no further call: what waits goes elsewhere. Half the
  // limit, so that a call begun within it is rarely one that outlasts the limit.
  static constexpr std::chrono::milliseconds kShare = kHeldLimit / 2;

  using Task = void (*)(Worker& worker, std::shared_ptr<void> arg);

  explicit Worker(Runtime& owner) : owner_(owner) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The worker the calling thread runs, on a runtime that hosts calls, outside a call; null
  // elsewhere (inside a call the thread may have been retired).
  static Worker* host() noexcept;

  // False while a call made here is still held by a retired thread: further calls that may block
  // should go elsewhere until it returns, or each would cost the worker a thread of its own.
  bool clear() const noexcept { return held_.load(std::memory_order_relaxed) == 0; }

  asio::io_context::executor_type executor() noexcept { return ctx_.get_executor(); }
  // Posts `handler` to the worker, from any thread.
  template <class F>
  void post(F&& handler) {
    asio::post(ctx_, std::forward<F>(handler));
  }

  // On the worker's thread (host()): runs task(*this, arg) once the handler that runs now has
  // ended, in turn with the tasks handed over before.
  void run_between(Task task, std::shared_ptr<void> arg) { between_.push_back({task, std::move(arg)}); }

  // Marks the start of a call; the stamp goes to end_call(). 0, and no call may be made here, once
  // the stretch has lasted kShare.
  std::int64_t enter_call() noexcept;
  // Marks its end: false when the worker was handed to a new thread meanwhile. This thread then
  // touches nothing of the worker but post(), and its task is its last.
  bool end_call(std::int64_t stamp) noexcept;

 private:
  friend class Runtime;
  friend class HeldCallWatch;

  static constexpr std::int64_t kRetired = INT64_MIN;
  struct Between {
    Task task;
    std::shared_ptr<void> arg;
  };

  Runtime& owner_;
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  std::thread thread_;  // the thread that runs it now; replaced (under the watch's lock) on retiring
  std::deque<Between> between_;  // touched by the thread that runs the worker only
  // When the stretch of calls began (steady clock, ns); 0: no call since the worker's last turn of
  // the io_context. Touched by the thread that runs the worker only.
  std::int64_t stretch_ = 0;
  // > 0: in a call of the stretch that began then; < 0: between calls, the last stretch began at its
  // negation; 0: no call yet; kRetired: the thread in the call was retired.
  std::atomic<std::int64_t> since_{0};
  std::atomic<unsigned> held_{0};  // calls held by retired threads
  HeldCallWatch* watch_ = nullptr;  // this process's watch, on a runtime that hosts calls
};

// The monotonic clock as the kernel last ticked it (ns; a few ms behind at most): a read of memory
// rather than of the clock, for the stamps of calls and turns.
std::int64_t coarse_now_ns() noexcept;

Runtime& bridge_runtime();              // BRIDGE_RUNTIME
std::shared_ptr<Runtime> get_runtime();  // RUNTIME

// The number of workers BRIDGE_RUNTIME is built with (0: one per core), as on a board with that
// many cores; false, and nothing changes, once it is built.
bool set_bridge_workers(unsigned workers);

// True once the running coroutine has been asked to stop (its awaitable was cancelled).
inline asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace qz
