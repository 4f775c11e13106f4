// The Modbus RTU master of one serial line: sends one request at a time and waits for the reply
// that matches it. It owns the line state that keeps requests and replies in step: stale input is
// discarded before each attempt, and replies still owed to abandoned attempts are awaited and
// dropped before a new request goes out. Retries and records belong to the caller (modbus_ctx).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/rtu_frame.h"
#include "serial/raw_port.h"
#include "utils/result.h"

namespace qz::modbus {

// How one attempt ended.
struct Outcome {
  enum class Kind : std::uint8_t { Reply, Exception, Timeout, Transport };
  Kind kind = Kind::Timeout;
  std::vector<std::uint16_t> words;  // Reply to a read
  std::uint8_t exception = 0;        // Exception
  std::string error;                 // Transport: the system's description

  // The client error's debug text, as Warn records show it.
  std::string debug_text() const;
};

// The time one attempt may take: a fixed allowance for the device plus the time the request and
// its reply need on the wire, which at low rates exceeds the allowance for long replies.
inline constexpr std::chrono::milliseconds kAttemptAllowance{50};
std::chrono::nanoseconds attempt_limit(const Request& request, std::uint32_t baud) noexcept;

// One exchange runs at a time (the caller holds the context's lock) in the awaiting coroutine,
// on whatever executor that runs: no hand-off to another thread on the way.
class RtuClient : public std::enable_shared_from_this<RtuClient> {
 public:
  RtuClient(asio::any_io_executor ex, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave);
  RtuClient(const RtuClient&) = delete;
  RtuClient& operator=(const RtuClient&) = delete;
  ~RtuClient();

  // The address written into the following request frames. Selecting sends nothing.
  void set_slave(std::uint8_t slave) noexcept { slave_ = slave; }
  std::uint8_t slave() const noexcept { return slave_; }
  std::uint32_t baud() const noexcept { return baud_; }
  asio::any_io_executor executor() const { return executor_; }

  std::chrono::nanoseconds attempt_limit(const Request& request) const noexcept {
    return modbus::attempt_limit(request, baud_);
  }

  // One attempt of `request` (its slave is replaced by the selected one) under `limit`. `first`
  // marks the first attempt of a request: replies still owed to earlier requests are awaited
  // (until two time limits after the last attempt was sent) and dropped before it; later attempts of the same request accept a
  // late reply to an earlier attempt, which answers the same question. Cancellation of the
  // awaiting operation throws asio::system_error(operation_aborted) and counts as no attempt.
  asio::awaitable<Outcome> exchange(Request request, std::chrono::nanoseconds limit, bool first);

  // Closes the line; later attempts fail with a transport error. Closing twice succeeds.
  asio::awaitable<Status> close();

 private:
  struct ReadEnd;
  asio::awaitable<void> settle();
  asio::awaitable<ReadEnd> read_frame(const Request& expect);
  void drop(std::size_t n) noexcept;

  // The time limit. One watchdog timer serves every attempt: it stays armed across attempts and
  // only moves when a deadline comes earlier than its expiry, so a quick exchange costs no timer
  // operation. When it finds the running attempt past its deadline, it cancels the line's pending
  // operation and marks the attempt timed out. Its callback may run on any worker thread.
  void arm(std::chrono::steady_clock::time_point deadline);
  bool disarm();  // true when the attempt timed out
  bool timed_out();
  void watch();
  void on_watchdog(std::uint64_t generation);

  asio::any_io_executor executor_;
  std::uint32_t baud_;
  std::uint8_t slave_;

  std::mutex watch_mutex_;  // guards the line's cancellation, the timer and the fields below
  asio::posix::stream_descriptor line_;
  asio::steady_timer timer_;
  bool open_ = true;
  std::chrono::steady_clock::time_point deadline_{};
  std::uint64_t watch_generation_ = 0;
  bool watchdog_armed_ = false;
  bool attempt_running_ = false;
  bool timed_out_ = false;

  // Touched only by the exchange in progress.
  std::array<std::uint8_t, 2 * kMaxFrameSize> buf_{};
  std::size_t have_ = 0;
  unsigned owed_ = 0;  // requests sent whose replies have not been seen
  Request last_;       // the request those replies answer
  std::chrono::nanoseconds last_limit_{};
  std::chrono::steady_clock::time_point last_sent_{};
};

}  // namespace qz::modbus
