#include "utils/runtime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "utils/diagnostics.h"
#include "utils/panic.h"

namespace qz {
namespace {

thread_local const Runtime* t_current = nullptr;

// One lazily built runtime per process. Leaked on purpose: workers may still run while the process
// exits. A forked child builds its own and never touches the parent's: destroying or halting it
// would wait for threads that are not there and reach into an epoll set the parent still uses.
struct Lazy {
  const char* failure;
  std::atomic<Runtime*> current{nullptr};
  std::mutex build;

  Runtime& get() {
    Runtime* r = current.load(std::memory_order_acquire);
    if (r && !r->inherited()) return *r;
    std::lock_guard lk(build);
    r = current.load(std::memory_order_acquire);
    if (r && !r->inherited()) return *r;
    try {
      r = new Runtime();
    } catch (const std::exception& e) {
      panic(std::string(failure) + e.what());
    }
    current.store(r, std::memory_order_release);
    return *r;
  }

  void halt() noexcept {
    if (Runtime* r = current.load(std::memory_order_acquire); r && !r->inherited()) r->halt();
  }
};

Lazy g_bridge{"Unable to build the bridge runtime: "};
Lazy g_runtime{"Unable to build the runtime: "};

// A build under way in another thread when the process forked leaves its lock held in the child.
[[maybe_unused]] const bool kForkReset = (fork::in_child([] {
                                            new (&g_bridge.build) std::mutex();
                                            new (&g_runtime.build) std::mutex();
                                          }),
                                          true);

}  // namespace

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      auto w = std::make_unique<Worker>();
      w->thread = std::thread([this, ctx = &w->ctx] {
        t_current = this;
        ctx->run();
      });
      workers_.push_back(std::move(w));
    }
  } catch (...) {
    // A thread that cannot be started leaves no joinable thread behind (its destructor would abort).
    halt();
    for (auto& w : workers_) w->thread.join();
    throw;
  }
  diagnostics::info("runtime started with {} worker threads", workers);
}

Runtime::~Runtime() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

asio::any_io_executor Runtime::executor() noexcept {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->ctx.get_executor();
}

asio::any_io_executor Runtime::executor_besides(const asio::any_io_executor& ex) noexcept {
  asio::any_io_executor next = executor();
  if (next == ex && workers_.size() > 1) next = executor();
  return next;
}

bool Runtime::in_worker() const noexcept { return t_current == this; }

void Runtime::halt() noexcept {
  for (auto& w : workers_) w->ctx.stop();
}

Runtime& bridge_runtime() { return g_bridge.get(); }

std::shared_ptr<Runtime> get_runtime() {
  // A shared reference that owns nothing: the runtime is never destroyed.
  return std::shared_ptr<Runtime>(std::shared_ptr<void>(), &g_runtime.get());
}

void halt_runtimes() noexcept {
  g_bridge.halt();
  g_runtime.halt();
}

}  // namespace qz
