// The Modbus RTU master of one serial port: it writes a request, reads until the reply to it has
// come or the attempt's time is up, and first lets pass the replies still owed to attempts given up
// earlier. What those steps mean is in rtu_exchange; retries and records belong to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/rtu_exchange.h"
#include "serial/raw_port.h"
#include "utils/async_mutex.h"
#include "utils/result.h"

namespace qz::modbus {

// What every client on one serial port of this process shares: the worker that serves the port,
// the FIFO lock that lets one operation at a time onto it, and the port's received bytes with the
// replies still owed (the port has one input queue, whichever descriptor reads it).
struct Line {
  explicit Line(asio::any_io_executor ex) : executor(ex), lock(std::move(ex)) {}
  const asio::any_io_executor executor;
  AsyncMutex lock;
  // Touched only by the exchange in progress, on the worker.
  ReplyBuffer received;
  LineBook book;
};

// The line of the device open on `fd`: the one this process already has for that device, or a
// new one served by `ex`.
std::shared_ptr<Line> line_of(int fd, asio::any_io_executor ex);

// One client of a line with its own descriptor. Every call is made on the line's worker by the
// holder of the line's lock.
class RtuClient {
 public:
  RtuClient(std::shared_ptr<Line> line, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave);
  RtuClient(const RtuClient&) = delete;
  RtuClient& operator=(const RtuClient&) = delete;

  // The address of the following requests. Selecting sends nothing.
  void set_slave(std::uint8_t slave) noexcept { slave_ = slave; }
  std::uint8_t slave() const noexcept { return slave_; }
  std::uint32_t baud() const noexcept { return baud_; }
  const std::shared_ptr<Line>& line() const noexcept { return line_; }
  const asio::any_io_executor& executor() const noexcept { return line_->executor; }
  bool is_open() const noexcept { return port_.is_open(); }

  // One attempt of `request` under its policy's time limit. `first` marks a request's first
  // attempt: replies owed to earlier requests are let pass before it; later attempts of the same
  // request take a late reply to an earlier one, which answers the same question. Cancellation
  // throws asio::system_error(operation_aborted); a request cut short that way stays owed.
  asio::awaitable<Outcome> attempt(const Request& request, const Policy& policy, bool first);

  // Releases the port; later attempts fail with a transport error. Closing twice succeeds.
  Status close();

 private:
  asio::awaitable<void> settle();
  asio::awaitable<Outcome> exchange(const std::vector<std::uint8_t>& bytes, const Request& request,
                                    std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<Line> line_;
  std::uint32_t baud_;
  std::uint8_t slave_;
  asio::posix::stream_descriptor port_;
  asio::steady_timer timer_;
};

}  // namespace qz::modbus
