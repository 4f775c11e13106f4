// Runs an awaitable on an executor and waits for its end from the test thread.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace qz::testing {

// co_spawn needs a default-constructible result; Result<T> is not.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <class Executor, class T>
T co_run(const Executor& ex, asio::awaitable<T> op, std::chrono::seconds within = std::chrono::seconds(10)) {
  auto fut = asio::co_spawn(ex, optional_of(std::move(op)), asio::use_future);
  if (fut.wait_for(within) != std::future_status::ready) throw std::runtime_error("operation did not end in time");
  return *fut.get();
}

}  // namespace qz::testing
