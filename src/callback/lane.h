// Where events are handed to their listeners. A source of events (a kit's message stream, a BLE
// device, a firmware update's callable) posts each event's call into its own lane and goes on: it
// never waits for the listener. The caller threads, which belong to no runtime and do no device
// I/O, run each lane's calls one at a time, in the order they were posted; a call that blocks holds
// up the later calls of its lane and nothing else, since the other lanes are taken by other caller
// threads.
//
// Caller threads are made as lanes with work find none free, and end after a while without work.
// A forked child makes its own; the parent's are not there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace qz::callback {

// What a waiting call costs beside the bytes it carries (its closure, the queue's slot, the heap's
// own share of each allocation): the budget counts both.
inline constexpr std::size_t kCallAllowance = 128;

namespace detail {
class Callers;

// A mutex that spins a little before it sleeps: held for a few instructions at a time by a poster
// and a caller thread, it would otherwise put one of them to sleep at each meeting.
class BriefMutex {
 public:
  BriefMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(&m_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;
  void lock() noexcept { pthread_mutex_lock(&m_); }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};
}

class Lane : public std::enable_shared_from_this<Lane> {
 public:
  using Call = std::function<void()>;
  // Told how many calls a full lane let go of, on the caller thread, before the call that comes
  // after them.
  using DropReport = std::function<void(std::uint64_t dropped)>;

  // Calls that wait cost at most `budget` bytes: a post past it drops the oldest waiting calls (the
  // newest one is always kept, however large).
  static std::shared_ptr<Lane> make(std::size_t budget, DropReport dropped);

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `call`, which carries `bytes` of its own.
  void post(Call call, std::size_t bytes = 0);
  // Queues `call` outside the budget: it is never dropped (a waiter's wake-up, which costs little).
  void post_kept(Call call);

 private:
  friend class detail::Callers;
  struct Waiting {
    Call call;
    std::size_t cost = 0;              // 0: kept whatever the budget
    std::uint64_t dropped_before = 0;  // calls dropped right before this one, told before it runs
  };

  Lane(std::size_t budget, DropReport dropped) : budget_(budget), dropped_report_(std::move(dropped)) {}
  // Drops the oldest droppable call unless it is the newest droppable one, marking the call after
  // it; false when there is none.
  bool drop_oldest(std::vector<Call>& gone);
  void enqueue(Waiting w);
  // Runs up to `max` calls on this caller thread inside one callback::Turn; true when more wait.
  bool run(std::size_t max);

  const std::size_t budget_;
  const DropReport dropped_report_;
  detail::BriefMutex m_;
  std::deque<Waiting> waiting_;
  std::size_t bytes_ = 0;   // cost of what waits
  bool scheduled_ = false;  // waiting for a caller thread, or being run by one
};

// Posts made on a thread while a Burst is open there hand their lanes to the caller threads when it
// ends: the events of the messages read together cost one wake-up of a caller thread, not one each.
// Bursts nest; the outermost one hands over.
class Burst {
 public:
  Burst() noexcept : outer_(current_ == nullptr) {
    if (outer_) current_ = this;
  }
  ~Burst();
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

 private:
  friend class Lane;
  static inline thread_local Burst* current_ = nullptr;
  bool outer_;
  std::vector<std::shared_ptr<Lane>> ready_;  // lanes that became ready meanwhile
};

// Caller threads alive now (for tests).
std::size_t caller_threads();

}  // namespace qz::callback
