// A bounded multi-producer, multi-consumer broadcast channel. Every receiver sees every item sent
// after it subscribed, in order. Senders never block: once the ring is full the oldest item is
// overwritten, and a receiver that fell behind gets one Lagged(n) with the number it lost, then
// continues from the oldest item still held. When every sender is gone a receiver drains what is
// held and then sees Closed.
//
// Items are immutable and shared by the receivers that read them; an item is released as soon as
// every receiver that was subscribed when it was sent has read it (or has gone), so a channel
// nobody reads holds nothing.
//
// Receivers wait either blocking (recv) or through Asio (async_wait, then try_recv again); an
// async wait honours per-operation cancellation.
//
// A receiver's reading may be handed to a new receiver (take_over), or ended once it has read what
// was sent so far (close_at_tail); either may be asked from another thread than the reader's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "utils/mutex.h"

namespace qz::broadcast {

struct Lagged {
  std::uint64_t count;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class T>
using Item = std::shared_ptr<const T>;
template <class T>
using RecvResult = std::variant<Item<T>, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<Empty, Item<T>, Lagged, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

struct Link {
  Link* prev = nullptr;
  Link* next = nullptr;
};

// A parked receiver. complete() runs with the channel's mutex held, after the waiter was unlinked;
// it may delete the waiter.
struct Waiter : Link {
  std::uint64_t id = 0;
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

class WaitList {
 public:
  WaitList() { head_.prev = head_.next = &head_; }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_.next == &head_; }
  void push(Waiter* w) noexcept {
    w->id = next_id_++;
    w->prev = head_.prev;
    w->next = &head_;
    head_.prev->next = w;
    head_.prev = w;
  }
  // Unlinks and completes the waiter with this id, if it is still parked.
  void complete(std::uint64_t id, std::error_code ec) noexcept {
    for (Link* l = head_.next; l != &head_; l = l->next) {
      auto* w = static_cast<Waiter*>(l);
      if (w->id == id) {
        unlink(w);
        w->complete(ec);
        return;
      }
    }
  }
  void complete_all(std::error_code ec) noexcept {
    while (!empty()) {
      auto* w = static_cast<Waiter*>(head_.next);
      unlink(w);
      w->complete(ec);
    }
  }

 private:
  static void unlink(Link* l) noexcept {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = nullptr;
  }

  Link head_;
  std::uint64_t next_id_ = 1;
};

template <class T>
struct State {
  struct Slot {
    Item<T> item;
    std::size_t unread = 0;  // receivers that still have to read it
  };

  // The ring's memory is reserved here but filled only as items arrive.
  explicit State(std::size_t cap) : slots(cap) { ring.reserve(cap); }

  Mutex mutex;
  std::size_t slots;
  std::vector<Slot> ring;  // the item at position p lives in ring[p % slots]
  std::uint64_t tail = 0;  // position of the next item sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;

  std::size_t capacity() const noexcept { return slots; }
  std::uint64_t oldest() const noexcept { return tail > capacity() ? tail - capacity() : 0; }
  Slot& at(std::uint64_t pos) noexcept { return ring[pos % slots]; }

  // Stores the item at the tail for every current receiver; returns the item it overwrote.
  Item<T> put(Item<T> item) {
    Item<T> evicted;
    if (ring.size() < slots) {
      ring.push_back({std::move(item), receivers});
    } else {
      Slot& s = at(tail);
      evicted = std::exchange(s.item, std::move(item));
      s.unread = receivers;
    }
    ++tail;
    return evicted;
  }

  // One receiver is done with position `pos`; returns the item when that was the last reader.
  Item<T> read(std::uint64_t pos, bool keep) {
    Slot& s = at(pos);
    if (--s.unread == 0) return std::move(s.item);
    return keep ? s.item : Item<T>();
  }
};

struct BlockingWaiter final : Waiter {
  CondVar cv;
  bool done = false;
  void complete(std::error_code) override {
    done = true;
    cv.notify_one();
  }
};

template <class Handler>
struct AsyncWaiter final : Waiter {
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(), asio::execution::outstanding_work.tracked))>;

  explicit AsyncWaiter(Handler&& h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    delete this;
  }

  Handler handler;
  WorkExecutor work;
};

// Installed in the waiting operation's cancellation slot. It may fire after the wait completed;
// the id then names no waiter and nothing happens.
template <class T>
struct CancelWait {
  CancelWait(std::shared_ptr<State<T>> s, std::uint64_t i) : state(std::move(s)), id(i) {}
  std::shared_ptr<State<T>> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::lock_guard lk(state->mutex);
    state->waiters.complete(id, asio::error::operation_aborted);
  }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_), end_(o.end_), pending_(o.pending_), detached_(o.detached_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      next_ = o.next_;
      end_ = o.end_;
      pending_ = o.pending_;
      detached_ = o.detached_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  bool valid() const noexcept { return state_ != nullptr; }

  TryRecvResult<T> try_recv() {
    std::lock_guard lk(state_->mutex);
    return take_locked();
  }

  // Waits for the next result on the calling thread.
  RecvResult<T> recv() {
    std::unique_lock lk(state_->mutex);
    for (;;) {
      TryRecvResult<T> r = take_locked();
      switch (r.index()) {
        case 1: return std::move(std::get<1>(r));
        case 2: return std::get<2>(r);
        case 3: return Closed{};
      }
      detail::BlockingWaiter w;
      state_->waiters.push(&w);
      w.cv.wait(lk, [&] { return w.done; });
    }
  }

  // A receiver that goes on from the first item this one has not read: everything this one would
  // still have seen goes to it instead, nothing twice and nothing skipped. This one sees Closed
  // from now on (a pending wait completes) and holds nothing back any more. A receiver that was
  // taken over or has closed already gives a new subscription instead. Safe to call while another
  // thread reads or waits on this receiver.
  Receiver take_over() {
    std::lock_guard lk(state_->mutex);
    if (detached_) {
      ++state_->receivers;
      return Receiver(state_, state_->tail);
    }
    Receiver next(state_, next_);  // takes this one's place in the count of receivers
    detached_ = true;
    wake_locked();
    return next;
  }

  // This receiver sees Closed once it has read every item sent so far: later items are not for
  // it (nor held back for it). Safe to call while another thread reads or waits on it.
  void close_at_tail() {
    std::lock_guard lk(state_->mutex);
    if (detached_ || end_ <= state_->tail) return;
    end_ = state_->tail;
    wake_locked();
  }

  // Completes with an empty error code once try_recv() may return something other than Empty
  // (at once, through the handler's executor, when it already would), or with
  // asio::error::operation_aborted when cancelled or when this receiver is destroyed first.
  // Signature: void(std::error_code). One wait per receiver at a time.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto* w = new detail::AsyncWaiter<Handler>(std::move(handler));
          std::lock_guard lk(state_->mutex);
          if (ready_locked()) {
            w->complete({});
            return;
          }
          state_->waiters.push(w);
          pending_ = w->id;
          if (slot.is_connected()) slot.template emplace<detail::CancelWait<T>>(state_, w->id);
        },
        token);
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}

  bool ready_locked() const noexcept {
    return detached_ || next_ != state_->tail || state_->senders == 0 || next_ >= end_;
  }

  TryRecvResult<T> take_locked() {
    if (detached_) return Closed{};
    detail::State<T>& s = *state_;
    const std::uint64_t oldest = s.oldest();
    if (next_ < oldest) {
      const std::uint64_t lost = end_ > next_ ? std::min(oldest, end_) - next_ : 0;
      next_ = oldest;
      if (lost > 0) return Lagged{lost};
    }
    if (next_ >= end_) {
      leave_locked();
      return Closed{};
    }
    if (next_ == s.tail) {
      if (s.senders == 0) return Closed{};
      return Empty{};
    }
    return TryRecvResult<T>(std::in_place_index<1>, s.read(next_++, true));
  }

  void wake_locked() noexcept {
    if (pending_ != 0) state_->waiters.complete(pending_, {});
  }

  // Stops counting as a receiver: items sent from now on are not held for this one.
  void leave_locked() noexcept {
    if (detached_) return;
    detached_ = true;
    --state_->receivers;
    for (std::uint64_t pos = std::max(next_, state_->oldest()); pos < state_->tail; ++pos)
      if (Item<T> last = state_->read(pos, false)) released_.push_back(std::move(last));
  }

  void reset() noexcept {
    if (!state_) return;
    std::vector<Item<T>> released;  // destroyed after the lock is let go
    {
      std::lock_guard lk(state_->mutex);
      if (pending_ != 0) state_->waiters.complete(pending_, asio::error::operation_aborted);
      leave_locked();
      released.swap(released_);
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = UINT64_MAX;  // position at which this receiver closes (close_at_tail)
  std::uint64_t pending_ = 0;       // id of the last async wait, which may have completed since
  bool detached_ = false;           // counts no more: taken over, or closed at its end
  std::vector<Item<T>> released_;   // items this receiver let go under the lock (freed by reset)
};

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lk(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lk(state_->mutex);
    if (--state_->senders == 0) state_->waiters.complete_all({});
  }

  bool valid() const noexcept { return state_ != nullptr; }

  // Publishes to every current receiver. False, and the item is dropped, when there is none.
  bool send(T item) {
    auto shared = std::make_shared<const T>(std::move(item));
    Item<T> evicted;  // freed after the lock is released
    std::lock_guard lk(state_->mutex);
    if (state_->receivers == 0) return false;
    evicted = state_->put(std::move(shared));
    state_->waiters.complete_all({});
    return true;
  }

  // A receiver that sees only items sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lk(state_->mutex);
    ++state_->receivers;
    return Receiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::State<T>> state_;
};

// A channel holding up to the `capacity` most recent items, with its first sender and receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  state->senders = 1;
  state->receivers = 1;
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

// A channel with its first sender and no receiver yet.
template <class T>
Sender<T> open(std::size_t capacity) {
  return channel<T>(capacity).first;
}

}  // namespace qz::broadcast
