#include "utils/runtime.h"

#include <algorithm>
#include <atomic>

#include "utils/diagnostics.h"
#include "utils/panic.h"

namespace qz {
namespace {
thread_local const Runtime* t_current = nullptr;
std::atomic<Runtime*> g_bridge{nullptr};
std::atomic<Runtime*> g_runtime{nullptr};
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

Runtime& bridge_runtime() {
  // Leaked on purpose: workers may still run while the process exits.
  static Runtime* rt = [] {
    Runtime* r = nullptr;
    try {
      r = new Runtime();
    } catch (const std::exception& e) {
      panic(std::string("Unable to build the bridge runtime: ") + e.what());
    }
    g_bridge.store(r);
    return r;
  }();
  return *rt;
}

std::shared_ptr<Runtime> get_runtime() {
  static auto* rt = [] {
    Runtime* r = nullptr;
    try {
      r = new Runtime();
    } catch (const std::exception& e) {
      panic(std::string("Unable to build the runtime: ") + e.what());
    }
    g_runtime.store(r);
    return new std::shared_ptr<Runtime>(r, [](Runtime*) {});
  }();
  return *rt;
}

void halt_runtimes() noexcept {
  if (Runtime* r = g_bridge.load()) r->halt();
  if (Runtime* r = g_runtime.load()) r->halt();
}

}  // namespace qz
