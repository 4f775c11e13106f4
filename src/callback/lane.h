// Where events are handed to their listeners. A source of events (a kit's message stream, a BLE
// device, a firmware update's callable) posts each event's call into its own lane and goes on: it
// never waits for the listener. A lane's calls run one at a time, in the order they were posted,
// in one of two places:
// - A lane made ready on a worker that hosts calls (RUNTIME's: the BLE central's) runs on that
//   worker, between its handlers (Runtime::Worker::run_between): no other thread is woken. The
//   calls made there between two turns of the worker's handlers have a share of its time
//   (Runtime::Worker::kShare): a lane whose turn finds it used goes to the caller threads with its
//   calls. A call under way when they have held the worker for Runtime::Worker::kHeldLimit is left
//   to its thread and the worker goes on on a new one; the lane waits for that call. A lane whose
//   last turn was cut short so, or took the share by itself, runs its next turn on a caller
//   thread too: its calls come back to the worker once a turn of them takes less.
// - Any other lane (posted elsewhere, or while a call of that worker is still held) goes to the
//   caller threads, which belong to no runtime and do no device I/O. A call that blocks holds up
//   the later calls of its lane and nothing else, since the other lanes are taken by other caller
//   threads.
//
// Caller threads are made as lanes with work find none free, and end after a while without work.
// A forked child makes its own; the parent's are not there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "callback/slot.h"
#include "utils/mutex.h"

namespace qz::callback {

// What a waiting call costs beside the bytes it carries (its closure, the queue's slot, the heap's
// own share of each allocation): the budget counts both.
inline constexpr std::size_t kCallAllowance = 128;

namespace detail {
class Callers;
struct Host;  // a worker that hosts calls, as the lanes run on it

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
  void lock() noexcept {
    pthread_mutex_lock(&m_);
    lock_check::took();
  }
  void unlock() noexcept {
    lock_check::gave();
    pthread_mutex_unlock(&m_);
  }

 private:
  pthread_mutex_t m_;
};
}

class Lane : public std::enable_shared_from_this<Lane> {
 public:
  using Call = std::function<void()>;
  // Told how many calls a full lane let go of, where the lane runs, before the call that comes
  // after them.
  using DropReport = std::function<void(std::uint64_t dropped)>;

  // Calls that wait cost at most `budget` bytes, and at most `max_calls` of them wait: a post past
  // either drops the oldest waiting calls (the newest one is always kept, however large).
  static std::shared_ptr<Lane> make(std::size_t budget, DropReport dropped,
                                    std::size_t max_calls = std::numeric_limits<std::size_t>::max());

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `call`, which carries `bytes` of its own.
  void post(Call call, std::size_t bytes = 0);
  // Queues `call` outside the budget: it is never dropped (a waiter's wake-up, which costs little).
  void post_kept(Call call);

  // Whether its next turn goes to a caller thread, as its last turn left it. For tests: read once
  // that turn has ended (what a call keeps for its Turn goes then).
  bool away() const noexcept { return away_; }

 private:
  friend class detail::Callers;
  friend struct detail::Host;
  friend class Burst;
  struct Waiting {
    Call call;
    std::size_t cost = 0;              // 0: kept whatever the budget
    std::uint64_t dropped_before = 0;  // calls dropped right before this one, told before it runs
  };

  Lane(std::size_t budget, DropReport dropped, std::size_t max_calls)
      : budget_(budget), max_calls_(max_calls), dropped_report_(std::move(dropped)) {}
  // Drops the oldest droppable call unless it is the newest droppable one, marking the call after
  // it; false when there is none.
  bool drop_oldest(std::vector<Call>& gone);
  void enqueue(Waiting w);
  enum class Ran : std::uint8_t {
    idle,     // nothing waits: the lane is no longer scheduled
    more,     // calls wait: the lane is still scheduled, for whoever ran it
    retired,  // on a host that was handed to a new thread during a call: calls may wait, the lane
              // is still scheduled, and this thread must leave it
    spent,    // on a host whose share of time for calls is used: calls wait, the lane is still
              // scheduled, for whoever runs it elsewhere
  };
  // Runs up to `max` calls inside one callback::Turn: on a caller thread, or on `host`, where each
  // call is marked as one.
  Ran run(std::size_t max, const detail::Host* host = nullptr);
  // Puts the calls of batch_ from `from` on back in front of those waiting, and empties it.
  void give_back(std::deque<Waiting>::iterator from);
  // Hands a lane that became ready on this thread to whoever runs it (header comment).
  static void hand_over(std::shared_ptr<Lane> lane);

  const std::size_t budget_;
  const std::size_t max_calls_;
  const DropReport dropped_report_;
  // Its last turn took the share of the worker that hosts calls, or was cut short there: its next
  // turn runs on a caller thread. Written by the thread that runs the lane, read by the one that
  // hands it over next (after the lane was left idle, under m_, or posted on).
  bool away_ = false;
  detail::BriefMutex m_;
  std::deque<Waiting> waiting_;
  std::deque<Waiting> batch_;  // the calls being run: touched by the thread that runs the lane only
  std::size_t bytes_ = 0;   // cost of what waits
  std::size_t calls_ = 0;   // droppable calls that wait
  bool scheduled_ = false;  // waiting for a thread to run it, or being run
};

// Posts made on a thread while a Burst is open there hand their lanes over when it ends: the events
// of the messages read together make each lane ready once, not once per event. Bursts nest; the
// outermost one hands over.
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

namespace detail {
template <class T>
struct Viewing : std::is_pointer<T> {};
template <class T, std::size_t N>
struct Viewing<std::span<T, N>> : std::true_type {};
template <class C, class Tr>
struct Viewing<std::basic_string_view<C, Tr>> : std::true_type {};
template <class T>
struct Viewing<std::reference_wrapper<T>> : std::true_type {};

template <class T>
struct SharedValue : std::false_type {};
template <class T>
struct SharedValue<std::shared_ptr<const T>> : std::true_type {};

// What the call hands the slot for a value it kept.
template <class V>
decltype(auto) emitted(V& v) {
  if constexpr (SharedValue<V>::value)
    return static_cast<const typename V::element_type&>(*v);
  else
    return std::move(v);
}
}  // namespace detail

// Whether post_emit may keep a value of type V until its call runs: one that refers to storage it
// does not own (a pointer, a span, a string view) may be gone by then.
template <class V>
inline constexpr bool kKeepable = !detail::Viewing<std::decay_t<V>>::value;

namespace detail {
// Asked by post_emit before anything else of its body: reading `ok` instantiates the class, so the
// assertion is the first error, and post_emit compiles the rest only when it holds (otherwise a
// view the slot cannot take, a string_view for a std::string, would fail first in the call).
template <class... Values>
struct Keepable {
  static constexpr bool ok = (kKeepable<Values> && ...);
  static_assert(ok,
                "post_emit keeps its values until the call runs: pass values that own what they hold "
                "(std::string, std::vector, std::shared_ptr<const T>), not a pointer, span or string_view");
};
}  // namespace detail

// Posts the emit of `values` into `lane` when `slot` has a target now (the slot asks again when the
// emit runs); `bytes`: what the values hold beyond their own size. The values are kept in the call
// until it runs, so each must own what it holds (std::string for text, std::vector for bytes); a
// value shared by many calls (a device's id) may be passed as a std::shared_ptr<const T>, and the
// slot gets the T. `slot` outlives the lane's calls (a process-wide one), or is a shared one that
// each call keeps.
template <class... Args, class... Values>
void post_emit(Lane& lane, Slot<Args...>& slot, std::size_t bytes, Values&&... values) {
  if constexpr (detail::Keepable<Values...>::ok) {
    if (!slot.has()) return;
    lane.post([&slot, ... v = std::decay_t<Values>(std::forward<Values>(values))]() mutable {
      slot.emit(detail::emitted(v)...);
    }, bytes);
  }
}
template <class... Args, class... Values>
void post_emit(Lane& lane, std::shared_ptr<Slot<Args...>> slot, std::size_t bytes, Values&&... values) {
  if constexpr (detail::Keepable<Values...>::ok) {
    if (!slot->has()) return;
    lane.post([slot = std::move(slot), ... v = std::decay_t<Values>(std::forward<Values>(values))]() mutable {
      slot->emit(detail::emitted(v)...);
    }, bytes);
  }
}

// Caller threads alive now (for tests).
std::size_t caller_threads();

}  // namespace qz::callback
