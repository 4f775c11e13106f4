// One exchange's I/O on a port, the same for every driver (the line's worker, the caller's event
// loop): the driver only waits (for the port to become readable or writable, or for the step's
// time) and reports; what is read, written and dropped, and when, is decided here once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "modbus/rtu_exchange.h"

namespace qz::modbus {

class PortExchange {
 public:
  using Clock = std::chrono::steady_clock;
  using Step = Exchange::Step;

  // `x` outlives this object, or stop() is called before it goes.
  PortExchange(int fd, Exchange& x) noexcept : fd_(fd), x_(x) {}
  ~PortExchange() { stop(); }
  PortExchange(const PortExchange&) = delete;
  PortExchange& operator=(const PortExchange&) = delete;

  Step start() { return x_.start(Clock::now()); }
  // A Send step: drops the unread input, begins the attempt and writes what the port takes of the
  // frame at once. While writing(), the rest waits for the port to take it (write_more()).
  Step send();
  // Part of the frame is still to be written: wait for the port to become writable, until the
  // step's time.
  bool writing() const noexcept { return writing_; }
  // The port may take more of the frame.
  Step write_more();
  // Reads what the port holds now (perhaps nothing) and reports it.
  Step read();
  // The step's time has come: the frame is cut short if it is not out yet; otherwise what the port
  // holds by now is looked at first (a driver that was held up never turns a reply that came in
  // time into a time-out).
  Step time_up();
  // Watching the port failed (`error`): the attempt ends as a failed read or write would.
  Step failed(std::string error);
  const Exchange& exchange() const noexcept { return x_; }
  // The driver stops driving (given up, cancelled): a frame cut short is dropped from the port.
  void stop() noexcept { drop_cut_frame(); }

 private:
  // Left queued, the part of a frame not yet sent would go out glued to the next frame (a retry's,
  // the next request's) with no silence between them, and the device would take both for one bad
  // frame.
  void drop_cut_frame() noexcept;

  const int fd_;
  Exchange& x_;
  std::size_t written_ = 0;  // of the frame, by the port
  bool writing_ = false;
  Clock::time_point until_{};  // of the attempt being written
};

}  // namespace qz::modbus
