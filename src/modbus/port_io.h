// One exchange on a port, the same for every driver (the line's worker, the caller's event loop):
// the driver only waits (for the port to become readable or writable, or for the wait's time) and
// reports what happened; what is read, written and dropped, and when, what is logged, and what to
// wait for next, is decided here once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "modbus/rtu_exchange.h"

namespace qz::modbus {

class PortExchange {
 public:
  using Clock = std::chrono::steady_clock;
  using Step = Exchange::Step;

  // Asked wherever the exchange would go on (before the Warn record of a failed attempt, before
  // sending, before a failure ends it): false when the driver's caller has given up, which stops
  // the exchange there. Empty: never given up.
  using GoOn = std::function<bool()>;

  enum class Wait : std::uint8_t {
    Writable,  // part of the frame is still to be written: report writable() or, at `until`, time_up()
    Readable,  // report readable() when the port may hold input, and at `until` time_up()
    Done,      // the exchange's result is ready (Exchange::take_result)
    Stopped,   // given up (GoOn said so): the driver stops driving
  };
  struct Next {
    Wait wait;
    Clock::time_point until{};
  };

  // `x` outlives this object, or stop() is called before it goes.
  PortExchange(int fd, Exchange& x, GoOn go_on = {}) noexcept : fd_(fd), x_(x), go_on_(std::move(go_on)) {}
  ~PortExchange() { stop(); }
  PortExchange(const PortExchange&) = delete;
  PortExchange& operator=(const PortExchange&) = delete;

  // The turn of the exchange: each report acts on what it learnt and on the steps that follow
  // (the Warn record of a failed attempt, the next attempt's frame written as far as the port takes
  // it at once) until the exchange has to wait or has ended.
  Next start();
  // The port may hold input (or a driver reads before waiting): reads what it holds now, perhaps
  // nothing.
  Next readable();
  // The port may take more of the frame.
  Next writable();
  // The wait's time has come: the frame is cut short if it is not out yet; otherwise what the port
  // holds by now is looked at first (a driver that was held up never turns a reply that came in
  // time into a time-out).
  Next time_up();
  // Watching the port failed (`error`): the attempt ends as a failed read or write would.
  Next failed(std::string error);

  const Exchange& exchange() const noexcept { return x_; }
  // The driver stops driving (given up, cancelled): a frame cut short is dropped from the port.
  void stop() noexcept { drop_cut_frame(); }

 private:
  Next next(Step s);
  bool go_on() const { return !go_on_ || go_on_(); }
  // Drops the unread input, begins the attempt and writes what the port takes of the frame at once.
  Step send();
  Step read();
  // Left queued, the part of a frame not yet sent would go out glued to the next frame (a retry's,
  // the next request's) with no silence between them, and the device would take both for one bad
  // frame.
  void drop_cut_frame() noexcept;

  const int fd_;
  Exchange& x_;
  GoOn go_on_;
  std::size_t written_ = 0;  // of the frame, by the port
  bool writing_ = false;
  Clock::time_point until_{};  // of the attempt being written
};

}  // namespace qz::modbus
