#include "utils/runtime.h"

#include <algorithm>
#include <mutex>

#include "utils/diagnostics.h"

namespace qz {
namespace {
thread_local const Runtime* t_current = nullptr;
}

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

Runtime& bridge_runtime() {
  // Leaked on purpose: workers may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

std::shared_ptr<Runtime> get_runtime() {
  static auto* rt = new std::shared_ptr<Runtime>(new Runtime(), [](Runtime*) {});
  return *rt;
}

}  // namespace qz
