// A FIFO asynchronous mutex: waiters get the lock in the order they asked, waiting is cancellable,
// and it may be used from any worker thread.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace qz {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

  // Asio 1.22: a bare void(error_code) signature is ambiguous for channel traits; carry a value.
  asio::awaitable<void> lock() { co_await ch_.async_send(asio::error_code{}, true, asio::use_awaitable); }
  // Waits for the lock unless `slot` is emitted first (the caller's own cancellation does not reach
  // this wait unless it is forwarded to `slot`): true once held, false when the wait was given up.
  asio::awaitable<bool> lock(asio::cancellation_slot slot) {
    auto [ec] = co_await ch_.async_send(
        asio::error_code{}, true,
        asio::bind_cancellation_slot(slot, asio::experimental::as_tuple(asio::use_awaitable)));
    co_return !ec;
  }
  bool try_lock() { return ch_.try_send(asio::error_code{}, true); }
  void unlock() { ch_.try_receive([](auto...) {}); }
  asio::awaitable<Guard> scoped_lock() {
    co_await lock();
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch_;
};

}  // namespace qz
