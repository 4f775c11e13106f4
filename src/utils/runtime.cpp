#include "utils/runtime.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "utils/diagnostics.h"
#include "utils/fork.h"
#include "utils/panic.h"

namespace qz {
namespace {

thread_local const Runtime* t_current = nullptr;

// One lazily built runtime per process. Leaked on purpose: workers may still run while the process
// exits. A forked child builds its own and never touches the parent's: destroying or halting it
// would wait for threads that are not there and reach into an epoll set the parent still uses.
struct LazyRuntime {
  const char* failure;
  fork::Lazy<Runtime> lazy;
  std::atomic<unsigned> workers{0};  // as the Runtime constructor takes it

  Runtime& get() {
    return lazy.get([this] {
      try {
        return new Runtime(workers.load());
      } catch (const std::exception& e) {
        panic(std::string(failure) + e.what());
      }
    });
  }

  void halt() noexcept {
    if (Runtime* r = lazy.find()) r->halt();
  }
};

LazyRuntime g_bridge{"Unable to build the bridge runtime: "};
LazyRuntime g_runtime{"Unable to build the runtime: "};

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

bool Runtime::in_worker() const noexcept { return t_current == this; }

void Runtime::halt() noexcept {
  for (auto& w : workers_) w->ctx.stop();
}

Runtime& bridge_runtime() { return g_bridge.get(); }

bool set_bridge_workers(unsigned workers) {
  if (g_bridge.lazy.find()) return false;
  g_bridge.workers.store(workers);
  return g_bridge.lazy.find() == nullptr;
}

std::shared_ptr<Runtime> get_runtime() {
  // A shared reference that owns nothing: the runtime is never destroyed.
  return std::shared_ptr<Runtime>(std::shared_ptr<void>(), &g_runtime.get());
}

void halt_runtimes() noexcept {
  g_bridge.halt();
  g_runtime.halt();
}

}  // namespace qz
