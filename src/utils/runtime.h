// The two process-wide runtimes. Each is a pool of workers, every worker a thread running its own
// io_context: a task stays on the worker it was started on, so its I/O completions and timers never
// hop between threads. BRIDGE_RUNTIME runs every awaitable and every task started from one;
// RUNTIME runs the BLE central's tasks. Both are built on first use and never destroyed; a forked
// child builds its own on first use and leaves the parent's alone (their threads are not there).
// No Python code runs on a worker: what is for Python goes to the caller threads (callback/lane.h).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>


namespace qz {

class Runtime {
 public:
  // workers == 0: one per core (at least two).
  explicit Runtime(unsigned workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The executor of the next worker, in turn: where a new task (or a new device) should live.
  asio::any_io_executor executor() noexcept;
  std::size_t worker_count() const noexcept { return workers_.size(); }
  // True on one of this runtime's worker threads.
  bool in_worker() const noexcept;
  // Stops the workers without running what is still queued (process exit).
  void halt() noexcept;

 private:
  struct Worker {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

Runtime& bridge_runtime();              // BRIDGE_RUNTIME
std::shared_ptr<Runtime> get_runtime();  // RUNTIME

// The number of workers BRIDGE_RUNTIME is built with (0: one per core), as on a board with that
// many cores; false, and nothing changes, once it is built.
bool set_bridge_workers(unsigned workers);

// Halts both runtimes if this process built them (process exit).
void halt_runtimes() noexcept;

// True once the running coroutine has been asked to stop (its awaitable was cancelled).
inline asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace qz
