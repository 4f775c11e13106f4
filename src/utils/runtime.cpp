#include "utils/runtime.h"

#include <algorithm>
#include <atomic>

#include "utils/diagnostics.h"

namespace qz {
namespace {
thread_local const Runtime* t_current = nullptr;
std::atomic<Runtime*> g_bridge{nullptr};
std::atomic<Runtime*> g_runtime{nullptr};
}  // namespace

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_current = this;
      ctx_.run();
    });
  }
  diagnostics::info("runtime started with {} worker threads", threads);
}

Runtime::~Runtime() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool Runtime::in_worker() const noexcept { return t_current == this; }

void Runtime::halt() noexcept { ctx_.stop(); }

Runtime& bridge_runtime() {
  // Leaked on purpose: workers may still run while the process exits.
  static Runtime* rt = [] {
    auto* r = new Runtime();
    g_bridge.store(r);
    return r;
  }();
  return *rt;
}

std::shared_ptr<Runtime> get_runtime() {
  static auto* rt = [] {
    auto* r = new Runtime();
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
