// Waiting for a broadcast receiver's next result in a coroutine. Kept apart from broadcast.h, which
// builds without coroutine support.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/broadcast.h"

namespace qz::broadcast {

// Waits for the next result of a receiver. Cancellation throws asio::system_error.
template <class T>
asio::awaitable<RecvResult<T>> next(Receiver<T>& receiver) {
  for (;;) {
    TryRecvResult<T> r = receiver.try_recv();
    switch (r.index()) {
      case 1: co_return std::move(std::get<1>(r));
      case 2: co_return std::get<Lagged>(r);
      case 3: co_return Closed{};
      default: co_await receiver.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace qz::broadcast
