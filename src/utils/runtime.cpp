#include "utils/runtime.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <system_error>

#include <time.h>

#include "utils/diagnostics.h"
#include "utils/fork.h"
#include "utils/mutex.h"
#include "utils/panic.h"
#include "utils/threads.h"

namespace qz {

std::int64_t coarse_now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

namespace {

using namespace std::chrono_literals;

thread_local Runtime::Worker* t_host = nullptr;

// How long without a call the watch goes on looking before it sleeps until the next one.
constexpr auto kQuiet = 1s;

// Set by end_call on a thread whose call was held past the limit and lost its worker.
thread_local bool t_retired = false;
// Set between enter_call and end_call.
thread_local bool t_in_call = false;

}  // namespace

// Watches the workers that host calls. One whose stretch of calls has lasted Worker::kHeldLimit,
// in a call, gets a new thread. It looks only while calls are being made, once per kHeldLimit (each look is a wake-up of
// its own, as costly as that of a worker for an event), and sleeps without a time limit once none
// has been made for kQuiet, until the next call wakes it. One per process, never destroyed; a
// forked child makes its own for its own runtimes.
class HeldCallWatch {
 public:
  // Set while the watch ticks. A call reads it (Worker::enter_call) and wakes the watch when it is
  // clear.
  std::atomic<bool> awake{false};

  void add(Runtime::Worker& w) {
    std::lock_guard lk(m_);
    workers_.push_back(&w);
  }

  // After this the watch leaves `w` alone (its thread among others).
  void remove(Runtime::Worker& w) {
    std::lock_guard lk(m_);
    std::erase(workers_, &w);
  }

  void wake() {
    {
      std::lock_guard lk(m_);
      if (awake.load()) return;
      awake.store(true);
      if (!started_) {
        try {
          threads::spawn("the watch of the BLE runtime's held calls", [this] { run(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
          awake.store(false);  // the next call tries again
          return;
        }
      }
    }
    cv_.notify_one();
  }

 private:
  // Until the process exits (threads::stopping()).
  void run() {
    constexpr std::int64_t kLimit = std::chrono::nanoseconds(Runtime::Worker::kHeldLimit).count();
    constexpr std::int64_t kQuietNs = std::chrono::nanoseconds(kQuiet).count();
    const threads::OnStop stop([this] {
      std::lock_guard lk(m_);
      cv_.notify_all();
    });
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return awake.load() || threads::stopping(); });
      if (threads::stopping()) return;
      // A look at least every kHeldLimit, and one when a stretch seen in a call reaches it: calls
      // that hold their worker are caught when their stretch has lasted kHeldLimit.
      std::int64_t wait = kLimit;
      bool recent = true;
      while (recent) {
        cv_.wait_for(lk, std::chrono::nanoseconds(wait));
        if (threads::stopping()) return;
        const std::int64_t now = coarse_now_ns();
        std::int64_t next = now + kLimit;
        recent = false;
        int handed = 0;
        for (Runtime::Worker* w : workers_) {
          const std::int64_t v = w->since_.load();
          if (v > 0) {
            recent = true;
            if (now - v >= kLimit)
              handed += retire(*w, v);
            else
              next = std::min(next, v + kLimit);
          } else if (v < 0 && v != Runtime::Worker::kRetired && now + v < kQuietNs) {
            recent = true;
          }
        }
        wait = next - now;
        if (handed != 0) {  // told without the lock: the console may be slow
          lk.unlock();
          diagnostics::debug("{} call(s) held a worker for {} ms: a new thread runs it", handed,
                             Runtime::Worker::kHeldLimit.count());
          lk.lock();
        }
        if (recent) continue;
        // Sequentially consistent with the store and load of Worker::enter_call: a call that began
        // after the look above either finds the watch asleep and wakes it, or is seen here.
        awake.store(false);
        for (Runtime::Worker* w : workers_)
          if (w->since_.load() > 0) {
            awake.store(true);
            recent = true;
            break;
          }
      }
    }
  }

  // Hands `w` to a new thread if a call of the stretch that began at `stamp` is being made; true if
  // it did.
  bool retire(Runtime::Worker& w, std::int64_t stamp) {
    std::promise<bool> go;
    std::thread next;
    try {
      next = threads::spawn(w.owner_.label_, [&w, run = go.get_future()]() mutable {
        if (run.get()) w.owner_.serve(w);
      });
    } catch (const std::system_error&) {
      return false;  // the next tick tries again
    }
    // The hand-over. Until this exchange the held thread owns the worker; from it on the new one
    // does. The held thread is in its call, outside the io_context (between handlers), and finds
    // the exchange when the call returns (end_call fails on it); it then touches nothing of the
    // worker but post(), and leaves. What it did on the worker before the call is seen by the new
    // thread: its stamp was stored after it, read here, and the new thread starts after this. So
    // the worker's code (its handlers, its work between them) never runs on two threads at once,
    // and only one thread is ever inside the io_context's run.
    // Counted first: the held thread may return and leave as soon as the exchange is made.
    w.held_.fetch_add(1);
    w.owner_.retired_thread_started();
    if (!w.since_.compare_exchange_strong(stamp, Runtime::Worker::kRetired)) {
      w.held_.fetch_sub(1);
      w.owner_.retired_thread_ended();
      go.set_value(false);  // the call has just returned: its thread keeps the worker
      next.detach();
      return false;
    }
    std::thread held = std::exchange(w.thread_, std::move(next));
    held.detach();
    go.set_value(true);
    return true;
  }

  Mutex m_;
  CondVar cv_;
  std::vector<Runtime::Worker*> workers_;
  bool started_ = false;
};

namespace {

fork::Lazy<HeldCallWatch> g_watch;

HeldCallWatch& watch() {
  return g_watch.get([] { return new HeldCallWatch(); });
}

// One lazily built runtime per process. Leaked on purpose: workers may still run while the process
// exits. A forked child builds its own and never touches the parent's: destroying or halting it
// would wait for threads that are not there and reach into an epoll set the parent still uses.
struct LazyRuntime {
  const char* failure;
  Runtime::Calls calls;
  const char* label;
  fork::Lazy<Runtime> lazy;
  std::atomic<unsigned> workers{0};  // as the Runtime constructor takes it

  Runtime& get() {
    return lazy.get([this] {
      try {
        return new Runtime(workers.load(), calls, label);
      } catch (const std::exception& e) {
        panic(std::string(failure) + e.what());
      }
    });
  }
};

LazyRuntime g_bridge{"Unable to build the bridge runtime: ", Runtime::Calls::elsewhere,
                     "a worker of the device runtime"};
LazyRuntime g_runtime{"Unable to build the runtime: ", Runtime::Calls::hosted, "a worker of the BLE runtime"};

}  // namespace

Runtime::Runtime(unsigned workers, Calls calls, const char* label) : calls_(calls), label_(label) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(*this));
  // Before any worker runs: a runtime built while exit stops the module's threads is halted at once.
  on_stop_.emplace([this] { halt(); });
  try {
    for (auto& w : workers_) {
      if (calls_ == Calls::hosted) {
        w->watch_ = &watch();
        w->watch_->add(*w);
      }
      w->thread_ = threads::spawn(label_, [this, &w = *w] { serve(w); });
    }
  } catch (...) {
    // A thread that cannot be started leaves no joinable thread behind (its destructor would abort).
    for (auto& w : workers_)
      if (w->watch_) w->watch_->remove(*w);
    on_stop_.reset();
    halt();
    for (auto& w : workers_)
      if (w->thread_.joinable()) w->thread_.join();
    throw;
  }
  diagnostics::info("runtime started with {} worker threads", workers);
}

Runtime::~Runtime() {
  on_stop_.reset();
  for (auto& w : workers_)
    if (w->watch_) w->watch_->remove(*w);
  for (auto& w : workers_) {
    w->guard_.reset();
    w->ctx_.stop();
  }
  for (auto& w : workers_)
    if (w->thread_.joinable()) w->thread_.join();
  std::unique_lock lk(retired_m_);
  retired_cv_.wait(lk, [this] { return retired_running_ == 0; });
}

void Runtime::serve(Worker& w) {
  if (calls_ == Calls::hosted) {
    serve_hosted(w);
    return;
  }
  w.ctx_.run();
}

// One handler at a time, then the work handed over meanwhile to run between handlers: outside
// every handler, so a call there has none of asio's or the worker's code below it, and what it
// posts reaches the worker's queue at once. This thread is never inside run_one() while it makes
// such a call: when it is retired, the new thread is alone in the io_context.
void Runtime::serve_hosted(Worker& w) {
  t_host = &w;
  for (;;) {
    w.stretch_ = 0;  // the calls made after this turn of the io_context are a stretch of their own
    // With work between handlers waiting (a lane with more calls than a turn takes), one handler
    // that is ready runs first, if any, and nothing waits for I/O.
    const std::size_t ran = w.between_.empty() ? w.ctx_.run_one() : w.ctx_.poll_one();
    if (ran == 0 && w.ctx_.stopped()) return;
    // What is there now: what it hands over in turn waits for the next handler.
    for (std::size_t n = w.between_.size(); n != 0; --n) {
      Worker::Between next = std::move(w.between_.front());
      w.between_.pop_front();
      next.task(w, std::move(next.arg));
      if (t_retired) {  // the worker, its queue of work between handlers included, is the new thread's
        t_host = nullptr;
        retired_thread_ended();
        return;
      }
    }
  }
}

void Runtime::retired_thread_started() {
  std::lock_guard lk(retired_m_);
  ++retired_running_;
}

void Runtime::retired_thread_ended() {
  std::lock_guard lk(retired_m_);
  --retired_running_;
  retired_cv_.notify_all();
}

asio::any_io_executor Runtime::executor() noexcept {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->executor();
}

void Runtime::halt() noexcept {
  for (auto& w : workers_) w->ctx_.stop();
}

Runtime::Worker* Runtime::Worker::host() noexcept { return t_in_call ? nullptr : t_host; }

std::int64_t Runtime::Worker::enter_call() noexcept {
  const std::int64_t now = coarse_now_ns();
  if (stretch_ == 0) stretch_ = now;
  const std::int64_t stamp = stretch_;
  if (std::chrono::nanoseconds(now - stamp) >= kShare) return 0;
  t_in_call = true;
  // The stretch's stamp, the same for each of its calls: the watch measures the stretch, and may
  // retire a call of it other than the one it saw, which is as held by then; so from this store on
  // the worker may be another thread's, and nothing of it is touched here but since_ and the watch.
  // Sequentially consistent with the watch's store of `awake` and its look at since_ after it (see
  // HeldCallWatch::run): one of the two sees the other.
  since_.store(stamp);
  if (!watch_->awake.load()) watch_->wake();
  return stamp;
}

bool Runtime::Worker::end_call(std::int64_t stamp) noexcept {
  t_in_call = false;
  // Only the watch changes since_ while the call is made, and only to kRetired.
  if (since_.compare_exchange_strong(stamp, -stamp)) return true;
  t_retired = true;
  held_.fetch_sub(1);  // before this thread hands anything back: the new thread takes it at once
  return false;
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

}  // namespace qz
