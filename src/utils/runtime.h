// The two process-wide runtimes: an io_context run by a pool of worker threads. BRIDGE_RUNTIME
// runs every awaitable and every task started from one; RUNTIME runs the BLE central's tasks.
// Both are built on first use and never destroyed (their threads end with the process).
#pragma once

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
  // threads == 0: one worker per core (at least two).
  explicit Runtime(unsigned threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() noexcept { return ctx_; }
  asio::any_io_executor executor() noexcept { return ctx_.get_executor(); }
  std::size_t worker_count() const noexcept { return threads_.size(); }
  // True on one of this runtime's worker threads.
  bool in_worker() const noexcept;
  // Stops the workers without running what is still queued (process exit).
  void halt() noexcept;

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

Runtime& bridge_runtime();              // BRIDGE_RUNTIME
std::shared_ptr<Runtime> get_runtime();  // RUNTIME

// Halts both runtimes if they were built (process exit).
void halt_runtimes() noexcept;

// True once the running coroutine has been asked to stop (its awaitable was cancelled).
inline asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace qz
