#include "callback/lane.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "callback/slot.h"
#include "utils/fork.h"
#include "utils/log.h"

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

// The caller threads of this process: a lane with work and no thread free to take it gets a new one.
class Callers {
 public:
  void schedule(std::shared_ptr<Lane> lane) {
    bool spawn = false;
    {
      std::lock_guard lk(m_);
      ready_.push_back(std::move(lane));
      // Every idle thread takes one ready lane; the rest need threads of their own.
      spawn = ready_.size() > idle_;
      if (spawn) ++threads_;
    }
    if (spawn)
      start_thread();
    else
      cv_.notify_one();
  }

  std::size_t threads() {
    std::lock_guard lk(m_);
    return threads_;
  }

 private:
  void start_thread() {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      // The lane waits for a thread that is running now, or for the next one a post starts.
      {
        std::lock_guard lk(m_);
        --threads_;
      }
      QZ_ERROR(kTarget, "Failed to start a caller thread: {}", e.what());
    }
  }

  void serve() {
    std::unique_lock lk(m_);
    for (;;) {
      if (ready_.empty()) {
        ++idle_;
        const bool work = cv_.wait_for(lk, kLinger, [this] { return !ready_.empty(); });
        --idle_;
        if (!work) {
          --threads_;
          return;
        }
      }
      std::shared_ptr<Lane> lane = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      const bool more = lane->run(kBurst);
      if (!more) lane.reset();
      lk.lock();
      // Behind the lanes that became ready meanwhile.
      if (more) ready_.push_back(std::move(lane));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Lane>> ready_;  // lanes with work that no thread runs
  std::size_t idle_ = 0;                     // threads waiting for a ready lane
  std::size_t threads_ = 0;
};

}  // namespace detail

namespace {

fork::Lazy<detail::Callers> g_callers;

detail::Callers& callers() {
  return g_callers.get([] { return new detail::Callers(); });
}

}  // namespace

std::shared_ptr<Lane> Lane::make(std::size_t budget, DropReport dropped) {
  return std::shared_ptr<Lane>(new Lane(budget, std::move(dropped)));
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
    waiting_.push_back(std::move(w));
    while (bytes_ > budget_)
      if (!drop_oldest(gone)) break;
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule) callers().schedule(shared_from_this());
}

bool Lane::run(std::size_t max) {
  Turn turn;
  for (std::size_t n = 0; n < max; ++n) {
    Waiting next;
    {
      std::lock_guard lk(m_);
      if (waiting_.empty()) {
        scheduled_ = false;
        return false;
      }
      next = std::move(waiting_.front());
      bytes_ -= next.cost;
      waiting_.pop_front();
    }
    if (next.dropped_before != 0 && dropped_report_) invoke(dropped_report_, next.dropped_before);
    if (next.call) invoke(next.call);
  }
  std::lock_guard lk(m_);
  if (!waiting_.empty()) return true;
  scheduled_ = false;
  return false;
}

std::size_t caller_threads() { return callers().threads(); }

}  // namespace qz::callback
