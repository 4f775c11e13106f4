#include "callback/lane.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "callback/slot.h"
#include "utils/fork.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/runtime.h"
#include "utils/threads.h"

namespace qz::callback {
namespace {

constexpr const char* kTarget = "qz_device_sdk::callback::lane";
// A caller thread without work this long ends: a source that reports often keeps its thread, one
// that reports now and then costs a thread start each time (tens of microseconds).
constexpr auto kLinger = std::chrono::seconds(2);
// Calls of one lane per turn: the listener's side (the interpreter lock) is taken once for them, and
// a lane that keeps getting calls still lets the lanes waiting behind it have this thread in turn.
constexpr std::size_t kBurst = 256;

// A call that throws ends itself, never its caller thread.
template <class F, class... Args>
void invoke(const F& f, Args... args) noexcept {
  try {
    f(args...);
  } catch (...) {
  }
}

}  // namespace

namespace detail {

struct Host {
  Runtime::Worker& worker;

  // Runs the lane `arg` on `worker`'s thread, between its handlers.
  static void run_between(Runtime::Worker& worker, std::shared_ptr<void> arg);
};

// The caller threads of this process. A lane that becomes ready goes to an idle thread, or waits for
// one that is finishing a lane; when there is none, a new thread takes it.
class Callers {
 public:
  // At exit the idle threads end at once, and the others once their lane's turn has.
  Callers()
      : stop_([this] {
          std::lock_guard lk(m_);
          for (const std::shared_ptr<Idle>& idle : idle_) idle->wake.notify_one();
        }) {}

  void schedule(std::shared_ptr<Lane> lane) {
    std::shared_ptr<Idle> woken;
    {
      std::unique_lock lk(m_);
      if (idle_.empty()) {
        ready_.push_back(std::move(lane));
        spawn_for_waiting(lk);
        return;
      }
      woken = std::move(idle_.back());
      idle_.pop_back();
      woken->lane = std::move(lane);
    }
    woken->wake.notify_one();  // after the lock, which the woken thread takes at once
  }

  std::size_t threads() {
    std::lock_guard lk(m_);
    return threads_;
  }

 private:
  // An idle thread: a lane handed to it, and its wake-up, which may come after the thread has
  // found the lane by itself (shared: the thread may have gone idle again, or ended, by then).
  struct Idle {
    CondVar wake;
    std::shared_ptr<Lane> lane;  // under m_
  };

  // Every ready lane needs a thread that looks at them before it sleeps: one finishing a lane, one
  // starting, or a new one.
  void spawn_for_waiting(std::unique_lock<Mutex>& lk) {
    if (ready_.size() <= finishing_.load() + starting_) return;
    ++starting_;
    ++threads_;
    lk.unlock();
    try {
      threads::spawn("a thread of the callbacks", [this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      // The lane waits for a thread that is running now, or for the next one a post starts.
      {
        std::lock_guard relock(m_);
        --starting_;
        --threads_;
      }
      QZ_ERROR(kTarget, "Failed to start a caller thread: {}", e.what());
    }
  }

  void serve() {
    const auto self = std::make_shared<Idle>();
    std::unique_lock lk(m_);
    --starting_;
    std::shared_ptr<Lane> lane;
    while (!threads::stopping()) {
      if (!lane && !ready_.empty()) {
        lane = std::move(ready_.front());
        ready_.pop_front();
      }
      if (!lane) {
        idle_.push_back(self);
        self->wake.wait_for(lk, kLinger, [&self] { return self->lane != nullptr || threads::stopping(); });
        lane = std::move(self->lane);
        if (!lane) break;  // idle for kLinger, or the process exits
      }
      lk.unlock();
      const bool more = lane->run(kBurst) == Lane::Ran::more;
      if (!more) lane.reset();
      ++finishing_;  // before the lock: a lane made ready meanwhile is left for this thread
      lk.lock();
      --finishing_;
      // A lane with more to do goes behind the lanes that became ready meanwhile, which then need
      // a thread besides this one.
      if (lane && !ready_.empty()) {
        ready_.push_back(std::move(lane));
        lane = std::move(ready_.front());
        ready_.pop_front();
        spawn_for_waiting(lk);
        if (!lk.owns_lock()) lk.lock();
      }
    }
    std::erase(idle_, self);
    --threads_;
  }

  Mutex m_;
  std::deque<std::shared_ptr<Lane>> ready_;  // lanes with work that no thread has taken
  std::vector<std::shared_ptr<Idle>> idle_;  // threads waiting for a lane, the latest last
  std::atomic<std::size_t> finishing_{0};    // threads between a lane and the lock
  std::size_t starting_ = 0;                 // threads started that have not taken the lock yet
  std::size_t threads_ = 0;
  threads::OnStop stop_;
};

}  // namespace detail

namespace {

fork::Lazy<detail::Callers> g_callers;

detail::Callers& callers() {
  return g_callers.get([] { return new detail::Callers(); });
}

}  // namespace

std::shared_ptr<Lane> Lane::make(std::size_t budget, DropReport dropped, std::size_t max_calls) {
  return std::shared_ptr<Lane>(new Lane(budget, std::move(dropped), max_calls));
}

void Lane::post(Call call, std::size_t bytes) { enqueue({std::move(call), bytes + kCallAllowance}); }

void Lane::post_kept(Call call) { enqueue({std::move(call), 0}); }

bool Lane::drop_oldest(std::vector<Call>& gone) {
  const auto droppable = [](const Waiting& w) { return w.cost != 0; };
  const auto oldest = std::find_if(waiting_.begin(), waiting_.end(), droppable);
  if (oldest == waiting_.end() || std::find_if(std::next(oldest), waiting_.end(), droppable) == waiting_.end())
    return false;
  std::next(oldest)->dropped_before += oldest->dropped_before + 1;
  bytes_ -= oldest->cost;
  --calls_;
  gone.push_back(std::move(oldest->call));
  waiting_.erase(oldest);
  return true;
}

void Lane::enqueue(Waiting w) {
  std::vector<Call> gone;  // let go of after the lock: a call may hold what takes other locks to free
  bool schedule = false;
  {
    std::lock_guard lk(m_);
    bytes_ += w.cost;
    calls_ += w.cost != 0;
    waiting_.push_back(std::move(w));
    while (bytes_ > budget_ || calls_ > max_calls_)
      if (!drop_oldest(gone)) break;
    schedule = !std::exchange(scheduled_, true);
  }
  if (!schedule) return;
  if (Burst* burst = Burst::current_)
    burst->ready_.push_back(shared_from_this());
  else
    hand_over(shared_from_this());
}

Burst::~Burst() {
  if (!outer_) return;
  current_ = nullptr;
  for (std::shared_ptr<Lane>& lane : ready_) Lane::hand_over(std::move(lane));
}

void Lane::hand_over(std::shared_ptr<Lane> lane) {
  Runtime::Worker* worker = Runtime::Worker::host();
  if (worker && worker->clear() && !lane->away_)
    worker->run_between(&detail::Host::run_between, std::move(lane));
  else
    callers().schedule(std::move(lane));
}

void detail::Host::run_between(Runtime::Worker& worker, std::shared_ptr<void> arg) {
  auto lane = std::static_pointer_cast<Lane>(std::move(arg));
  // While a call of this worker is held, a call here that blocked too would cost another thread.
  if (!worker.clear()) {
    callers().schedule(std::move(lane));
    return;
  }
  const Host host{worker};
  switch (lane->run(kBurst, &host)) {
    case Lane::Ran::idle: return;
    case Lane::Ran::more:
      if (lane->away_)
        callers().schedule(std::move(lane));
      else
        worker.run_between(&run_between, std::move(lane));  // after the next handler
      return;
    case Lane::Ran::spent:
      // The worker's handlers have waited their share for the calls made since they last ran: the
      // rest of this lane does not add to it.
      callers().schedule(std::move(lane));
      return;
    case Lane::Ran::retired:
      // The worker is the new thread's now: the rest of the lane is handed over from there, as a
      // handler (to a caller thread, as this turn was cut short).
      worker.post([lane = std::move(lane)]() mutable { Lane::hand_over(std::move(lane)); });
      return;
  }
}

void Lane::give_back(std::deque<Waiting>::iterator from) {
  {
    std::lock_guard lk(m_);
    for (auto it = batch_.end(); it != from;) {
      --it;
      bytes_ += it->cost;
      calls_ += it->cost != 0;
      waiting_.push_front(std::move(*it));
    }
  }
  batch_.clear();
}

Lane::Ran Lane::run(std::size_t max, const detail::Host* host) {
  // Ends last: what a call kept for the turn (the interpreter lock) goes once the lane is left as
  // the turn leaves it.
  Turn turn;
  {
    // Taken at once: one lock for the burst, not one a call. batch_ keeps its storage from run to
    // run, and waiting_ gets the storage batch_ had.
    std::lock_guard lk(m_);
    if (waiting_.empty()) {
      scheduled_ = false;
      return Ran::idle;
    }
    if (waiting_.size() <= max) {
      batch_.swap(waiting_);
      bytes_ = 0;
      calls_ = 0;
    } else {
      for (std::size_t n = 0; n < max; ++n) {
        bytes_ -= waiting_.front().cost;
        calls_ -= waiting_.front().cost != 0;
        batch_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
  }
  const std::int64_t began = coarse_now_ns();
  for (auto next = batch_.begin(); next != batch_.end(); ++next) {
    const std::int64_t stamp = host ? host->worker.enter_call() : 0;
    if (host && stamp == 0) {
      give_back(next);
      away_ = true;
      return Ran::spent;
    }
    if (next->dropped_before != 0 && dropped_report_) invoke(dropped_report_, next->dropped_before);
    if (next->call) invoke(next->call);
    next->call = nullptr;  // let go of what it holds within the turn
    if (host && !host->worker.end_call(stamp)) {
      give_back(std::next(next));
      away_ = true;
      return Ran::retired;
    }
  }
  batch_.clear();
  // A lane whose calls take that long a turn would take as much of the worker at each event, however
  // few of them come at once (a device whose events come one at a time, each slower to handle than
  // the last was to arrive).
  away_ = std::chrono::nanoseconds(coarse_now_ns() - began) >= Runtime::Worker::kShare;
  std::lock_guard lk(m_);
  if (!waiting_.empty()) return Ran::more;
  scheduled_ = false;
  return Ran::idle;
}

std::size_t caller_threads() { return callers().threads(); }

}  // namespace qz::callback
