// The Modbus RTU master of one serial port: each request is an Exchange (rtu_exchange) driven on
// the port, either here on the line's worker or by another driver that holds the line (the caller's
// event loop, see ExchangeDriver). What the steps mean is the exchange's; records belong to the
// caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/port_io.h"
#include "modbus/rtu_exchange.h"
#include "serial/raw_port.h"
#include "utils/async_mutex.h"
#include "utils/result.h"

namespace qz::modbus {

// A serial device as the kernel knows it, whatever name it was opened by.
struct DeviceKey {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DeviceKey&) const = default;
};

class PortFd;

// The line settings of a port (rate, framing, DTR), which every client sets as it opens the port. While
// they are held (a firmware transfer runs at a rate of its own), a client opened on the port leaves
// them alone; when the last hold ends, the latest such client still open sets its own, before any
// client's next request (the holder still has the line then). A tty has one set of settings,
// whichever descriptor or name changed them.
class PortSettings {
 public:
  // Sets the port up raw at `baud` through `port` now, or when the holds end.
  Status set_up(const std::shared_ptr<PortFd>& port, const std::string& port_name, std::uint32_t baud);
  void hold();
  void release();

 private:
  struct Waiting {
    std::weak_ptr<PortFd> port;
    std::string port_name;
    std::uint32_t baud;
  };
  std::mutex m_;  // a leaf
  unsigned holds_ = 0;
  std::vector<Waiting> waiting_;  // oldest first
};

// What every client on one serial port of this process shares: the worker that serves the port,
// the FIFO lock that lets one operation at a time onto it, and the port's received bytes with the
// replies still owed (the port has one input queue, whichever descriptor reads it).
struct Line {
  Line(DeviceKey d, asio::any_io_executor ex) : device(d), executor(ex), lock(std::move(ex)) {}
  // The device it serves: the same for every line this process ever has on that port.
  const DeviceKey device;
  const asio::any_io_executor executor;
  AsyncMutex lock;
  PortSettings settings;
  // Operations started for the worker that have not ended yet. An operation may take the line
  // elsewhere (on the caller's event loop) only when none is on its way here and the lock is free,
  // so that operations reach the line in the order they were started.
  std::atomic<unsigned> bound_for_worker{0};
  // Touched only by the holder of the lock.
  ReplyBuffer received;
  LineBook book;
};

// The line of the device open on `fd`: the one this process already has for that device, or a
// new one served by `ex`.
std::shared_ptr<Line> line_of(int fd, asio::any_io_executor ex);

// The descriptor of a client's port, which a driver elsewhere may keep watched between exchanges
// (an event loop's reader). Releasing the port closes the device at once but keeps the number
// taken, pointing at /dev/null, until the last holder lets go: a watch left on the number never
// finds it reused by another file.
class PortFd {
 public:
  explicit PortFd(serial::UniqueFd fd) noexcept : fd_(fd.release()) {}
  PortFd(const PortFd&) = delete;
  PortFd& operator=(const PortFd&) = delete;
  ~PortFd();

  int get() const noexcept { return fd_; }
  bool released() const noexcept { return released_.load(std::memory_order_acquire); }
  // Closes the device; releasing twice succeeds.
  Status release();

 private:
  const int fd_;
  std::atomic<bool> released_{false};
};

class RtuClient;

// Runs exchanges for an operation that holds a line away from its worker: set for the thread
// while such an operation runs there (ExchangeDriver::Scope). An exchange started meanwhile is
// handed to it instead of the worker.
class ExchangeDriver {
 public:
  virtual ~ExchangeDriver() = default;
  // Drives `x` on `client`'s port until it is Done, then calls done(true) on this thread; when the
  // operation is given up instead, calls done(false) (the attempt in flight stays owed). `x` and
  // `client` outlive the call of `done`.
  virtual void drive(RtuClient& client, Exchange& x, std::function<void(bool)> done) = 0;

  static ExchangeDriver* current() noexcept;
  class Scope {
   public:
    explicit Scope(ExchangeDriver* d) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ExchangeDriver* saved_;
  };
};

// One client of a line with its own descriptor. Every exchange is made by the holder of the
// line's lock.
class RtuClient {
 public:
  RtuClient(std::shared_ptr<Line> line, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave);
  ~RtuClient();
  RtuClient(const RtuClient&) = delete;
  RtuClient& operator=(const RtuClient&) = delete;

  // The address of the following requests. Selecting sends nothing.
  void set_slave(std::uint8_t slave) noexcept { slave_ = slave; }
  std::uint8_t slave() const noexcept { return slave_; }
  std::uint32_t baud() const noexcept { return baud_; }
  const std::shared_ptr<Line>& line() const noexcept { return line_; }
  const asio::any_io_executor& executor() const noexcept { return line_->executor; }
  bool is_open() const noexcept { return !port_->released(); }
  // The port's descriptor (non-blocking), for a driver that holds the line.
  const std::shared_ptr<PortFd>& port() const noexcept { return port_; }

  // Drives `x` to its end on the line's worker. Cancellation throws
  // asio::system_error(operation_aborted); the attempt cut short that way stays owed.
  asio::awaitable<Result<Words>> run(Exchange& x);

  // Releases the port; later exchanges fail with a transport error. Closing twice succeeds.
  Status close();

 private:
  std::shared_ptr<Line> line_;
  std::uint32_t baud_;
  std::uint8_t slave_;
  std::shared_ptr<PortFd> port_;
  asio::steady_timer timer_;
};

}  // namespace qz::modbus
