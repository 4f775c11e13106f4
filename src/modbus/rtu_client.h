// The Modbus RTU master of one serial port: each request is an Exchange (rtu_exchange) driven on
// the port, either here on the line's worker or by another driver that holds the line (the caller's
// event loop, see ExchangeDriver). What the steps mean is the exchange's; records belong to the
// caller.
#pragma once

#include <atomic>
#include <chrono>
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
#include "utils/mutex.h"
#include "utils/result.h"

namespace qz::modbus {

// A serial device as the kernel knows it, whatever name it was opened by.
struct DeviceKey {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DeviceKey&) const = default;
};

class AwayExchange;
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
  Mutex m_;  // a leaf
  unsigned holds_ = 0;
  std::vector<Waiting> waiting_;  // oldest first
};

// What every client on one serial port of this process shares: the worker that serves the port,
// the FIFO lock that lets one operation at a time onto it, and the port's received bytes with the
// replies still owed (the port has one input queue, whichever descriptor reads it).
struct Line : std::enable_shared_from_this<Line> {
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

  // The line held away from the worker by an operation that drives its exchanges itself
  // (SharedCtx::take_here), and the exchange in flight there. `m` is held only to read or change
  // these fields (and to take the lock with them), never around I/O, a record or a call into
  // anything else.
  struct Away {
    Mutex m;
    std::uint64_t hold = 0;  // the number of the latest hold taken away
    bool held = false;       // that hold still has the line
    unsigned waiting = 0;    // operations of the worker waiting for the line meanwhile
    bool watched = false;    // the worker watches the exchange in flight (for the waiting ones)
    std::shared_ptr<AwayExchange> exchange;
  } away;

  // Takes the lock, if it is free, for an operation that drives its exchanges away from the
  // worker: the number of its hold, 0 when the lock is not free.
  std::uint64_t take_away();
  // Gives the line back for hold `n`, unless it was given back already, or the worker has taken
  // its exchange over (the worker gives the line back once that exchange has ended).
  void give_back_away(std::uint64_t n);

  // An operation of the worker waits for the line (while this lives). While the line is held away,
  // the worker watches the exchange in flight there: once its driver is past the exchange's time
  // (a loop held up, or one nobody runs again), the worker takes the exchange over, runs it to its
  // end by its own rules and gives the line back.
  class Waiter {
   public:
    explicit Waiter(const std::shared_ptr<Line>& line);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    std::shared_ptr<Line> line_;
  };

 private:
  // On the worker, while operations wait: takes the exchange in flight over once its driver is
  // behind.
  static asio::awaitable<void> watch(std::shared_ptr<Line> line);
};

// How long past the time of its wait an exchange driven away from the worker is left to its driver
// before a waiting operation's worker takes it over: a loop that runs acts on its own timer well
// within it.
inline constexpr std::chrono::milliseconds kAwayGrace{10};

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
  // operation is given up instead, calls done(false) (the attempt in flight stays owed). `client`
  // outlives the call of `done`.
  virtual void drive(RtuClient& client, std::shared_ptr<AwayExchange> x, std::function<void(bool)> done) = 0;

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

// An exchange driven away from the line's worker by the holder of a line taken away
// (Line::take_away): the driver reports each event of the port through step(), which answers, as
// PortExchange does, what to wait for next. Once the worker has taken it over (Line::Waiter),
// step() refuses: the driver touches neither the port nor the exchange again, and the exchange's
// result waits in it until the driver looks (finished()). Shares nothing with Python: the worker
// may hold it last.
class AwayExchange : public std::enable_shared_from_this<AwayExchange> {
 public:
  using Clock = std::chrono::steady_clock;
  using Next = PortExchange::Next;

  // `request` on `client`'s line under `policy`, each attempt within `limit`.
  AwayExchange(const RtuClient& client, Request request, Policy policy, std::chrono::nanoseconds limit);
  AwayExchange(const AwayExchange&) = delete;
  AwayExchange& operator=(const AwayExchange&) = delete;

  // The first step: the exchange becomes the one in flight on the line, for the worker to watch.
  // `go_on` as PortExchange's, asked only while the driver drives.
  Next start(PortExchange::GoOn go_on = {}) {
    go_on_ = std::move(go_on);
    return *step([](PortExchange& io) { return io.start(); });
  }
  // `report(io)` for the driver (io.readable(), io.time_up() ...), unless the worker has taken the
  // exchange over: nullopt then. A report that ends the exchange (Done, Stopped) ends the driver's
  // part: a frame cut short is dropped, and the worker no longer watches it.
  template <class Report>
  std::optional<Next> step(Report report) {
    if (!begin_step()) return std::nullopt;
    struct End {
      AwayExchange& self;
      std::optional<Next> next;
      ~End() { self.end_step(next); }
    } end{*this, std::nullopt};
    end.next = report(io_);
    return end.next;
  }
  // The driver lets go of an unfinished exchange (its loop was closed): a frame cut short is
  // dropped. False when the worker has taken it over, which runs it to its end.
  bool abandon();
  // Whether the worker has taken the exchange over, and whether it has run it to its end.
  bool taken() const noexcept { return who(state_.load(std::memory_order_acquire)) >= kWorker; }
  bool finished() const noexcept { return who(state_.load(std::memory_order_acquire)) == kFinished; }
  // While the worker runs it: when its present wait ends, at the latest.
  Clock::time_point worker_until() const noexcept {
    return Clock::time_point(Clock::duration(worker_until_.load(std::memory_order_relaxed)));
  }
  Exchange& exchange() noexcept { return x_; }
  const std::shared_ptr<Line>& line() const noexcept { return line_; }

 private:
  friend struct Line;
  // Who has the exchange (the low bits) and how many steps the driver has ended (the rest), in one
  // word: the worker takes it only as the driver last left it, never during or after a step it did
  // not see.
  enum : std::uint64_t { kIdle, kStepping, kLeft, kWorker, kFinished, kWho = 7, kOneStep = 8 };
  static std::uint64_t who(std::uint64_t state) noexcept { return state & kWho; }

  bool begin_step();
  void end_step(const std::optional<Next>& next);
  // The driver's part has ended: waiters no longer watch the exchange.
  void unregister();
  // On the line's worker, with the line's `away.m` held: takes the exchange over when its driver is
  // past its time, else says when to look again.
  bool take_if_behind(Clock::time_point now, Clock::time_point& look_again);
  // On the line's worker, once taken over: runs the exchange to its end and gives the line back.
  asio::awaitable<void> run_to_end();

  const std::shared_ptr<Line> line_;
  const std::shared_ptr<PortFd> fd_;  // the number stays the port's while this drives
  Exchange x_;
  PortExchange::GoOn go_on_;
  PortExchange io_;
  std::atomic<std::uint64_t> state_{kIdle};
  std::atomic<Clock::rep> until_{0};  // when the driver's wait ends
  std::atomic<Clock::rep> worker_until_{0};
  bool registered_ = false;  // on the driver's thread: the line's exchange in flight from the first step on
  std::uint64_t hold_ = 0;   // the hold that drives it (set under the line's away.m)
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
