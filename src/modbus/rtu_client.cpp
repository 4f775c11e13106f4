#include "modbus/rtu_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/fork.h"
#include "utils/mutex.h"
#include "utils/process_map.h"
#include "utils/log.h"

namespace qz::modbus {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Both branches of `wait || timer` report through their tuple: a failed wait is not a timeout.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

[[noreturn]] void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

std::string system_text(int err) { return std::system_category().message(err); }

DeviceKey key_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, static_cast<ino_t>(fd)};  // unknown: a line of its own
  if (S_ISCHR(st.st_mode)) return {st.st_rdev, 0};
  return {st.st_dev, st.st_ino};
}

// The lines of this process by device; never destroyed (a fork may come while statics are). A
// forked child starts with no lines: the parent's (and their workers) are not its own.
struct Lines {
  Lines() { fork::hold_across(m); }
  Mutex m;
  fork::ProcessMap<DeviceKey, std::weak_ptr<Line>, std::map<DeviceKey, std::weak_ptr<Line>>> by_device;
};
Lines& lines() {
  static auto* all = new Lines();
  return *all;
}

thread_local ExchangeDriver* t_driver = nullptr;

// The port watched by the worker's reactor for one exchange. Between exchanges nothing here
// watches it: the line may be driven elsewhere meanwhile, and a watch left in place would wake
// this worker for every byte the port receives.
class Watched {
 public:
  Watched(const asio::any_io_executor& ex, int fd) : port_(ex) {
    asio::error_code ec;
    port_.assign(fd, ec);
  }
  ~Watched() {
    if (port_.is_open()) port_.release();
  }
  asio::posix::stream_descriptor& operator*() noexcept { return port_; }

 private:
  asio::posix::stream_descriptor port_;
};

}  // namespace

std::shared_ptr<Line> line_of(int fd, asio::any_io_executor ex) {
  Lines& all = lines();
  const DeviceKey key = key_of(fd);
  auto fresh = std::make_shared<Line>(key, std::move(ex));  // made outside the lock, which stays a leaf
  std::lock_guard lk(all.m);
  auto& line = all.by_device.find_or_make(
      key, [](const DeviceKey&, const std::weak_ptr<Line>& gone) { return gone.expired(); }, [&] { return std::weak_ptr<Line>(fresh); });
  if (auto held = line.lock()) return held;
  line = fresh;
  return fresh;
}

Status PortSettings::set_up(const std::shared_ptr<PortFd>& port, const std::string& port_name, std::uint32_t baud) {
  {
    std::lock_guard lk(m_);
    if (holds_ == 0) return serial::set_up_raw(port->get(), baud);
    std::erase_if(waiting_, [](const Waiting& w) {
      auto p = w.port.lock();
      return !p || p->released();
    });
    waiting_.push_back({port, port_name, baud});
  }
  QZ_DEBUG(kCtxTarget, "serial port {}: its settings wait for the firmware update on it to end", port_name);
  return {};
}

void PortSettings::hold() {
  std::lock_guard lk(m_);
  ++holds_;
}

void PortSettings::release() {
  std::optional<std::string> failed;  // told once the lock is let go
  {
    std::lock_guard lk(m_);
    if (--holds_ > 0) return;
    // The latest client opened meanwhile that is still open: the port is as if it was opened now.
    std::vector<Waiting> waiting = std::exchange(waiting_, {});
    for (auto w = waiting.rbegin(); w != waiting.rend(); ++w) {
      std::shared_ptr<PortFd> port = w->port.lock();
      if (!port || port->released()) continue;
      if (Status s = serial::set_up_raw(port->get(), w->baud); !s)
        failed = fmt::format("Failed to set serial port {} to {} baud: {}", w->port_name, w->baud, s.error().message);
      break;
    }
  }
  if (failed) QZ_WARN(kCtxTarget, "{}", *failed);
}

ExchangeDriver* ExchangeDriver::current() noexcept { return t_driver; }
ExchangeDriver::Scope::Scope(ExchangeDriver* d) noexcept : saved_(std::exchange(t_driver, d)) {}
ExchangeDriver::Scope::~Scope() { t_driver = saved_; }

PortFd::~PortFd() { ::close(fd_); }

Status PortFd::release() {
  if (released_.exchange(true, std::memory_order_acq_rel)) return Status{};
  // The number stays taken: /dev/null takes the device's place in one step.
  serial::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() >= 0 && ::dup2(null.get(), fd_) >= 0) return Status{};
  const int err = errno;
  // Without /dev/null the device stays open until the number is given back.
  return Error(system_text(err));
}

RtuClient::RtuClient(std::shared_ptr<Line> line, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave)
    : line_(std::move(line)),
      baud_(baud),
      slave_(slave),
      port_(std::make_shared<PortFd>(std::move(fd))),
      timer_(line_->executor) {}

// A driver elsewhere may still hold the number; the device goes now.
RtuClient::~RtuClient() { port_->release(); }

namespace {

// Drives `io` from `next` on the worker that runs this coroutine, waiting on `fd` there, until the
// exchange is Done (true) or stopped (false: `go_on` said so, before the exchange or after a wait).
// `until` hears when each wait ends.
asio::awaitable<bool> drive_on_worker(int fd, asio::steady_timer& timer, PortExchange& io, PortExchange::Next next,
                                      const PortExchange::GoOn& go_on, std::atomic<Clock::rep>* until = nullptr) {
  Watched port(co_await asio::this_coro::executor, fd);
  const auto stopped = [&go_on] { return go_on && !go_on(); };
  using Wait = PortExchange::Wait;
  for (;;) {
    switch (next.wait) {
      case Wait::Done: co_return true;
      case Wait::Stopped: co_return false;
      case Wait::Writable: {
        if (until) until->store(next.until.time_since_epoch().count(), std::memory_order_relaxed);
        timer.expires_at(next.until);
        auto ready = co_await ((*port).async_wait(asio::posix::descriptor_base::wait_write, kTok) ||
                               timer.async_wait(kTok));
        if (stopped()) co_return false;
        next = ready.index() == 1 ? io.time_up() : io.writable();
        break;
      }
      case Wait::Readable: {
        // The reactor reports a port becoming readable once: bytes that came while no wait was
        // pending (another thread ran the reactor meanwhile) are only found by reading.
        next = io.readable();
        if (next.wait != Wait::Readable) break;
        if (until) until->store(next.until.time_since_epoch().count(), std::memory_order_relaxed);
        timer.expires_at(next.until);
        auto ready = co_await ((*port).async_wait(asio::posix::descriptor_base::wait_read, kTok) ||
                               timer.async_wait(kTok));
        if (stopped()) co_return false;
        if (ready.index() == 0) {
          if (auto [ec] = std::get<0>(ready); ec) {
            next = io.failed(ec.message());
            break;
          }
        }
        // Readable, or the time is up: what the port holds now is looked at either way.
        next = io.readable();
        break;
      }
    }
  }
}

}  // namespace

// ---- the line held away from its worker ----

std::uint64_t Line::take_away() {
  bool watch = false;
  std::uint64_t hold = 0;
  {
    // Taken and marked at once: a waiter that finds the lock taken finds it marked too.
    std::lock_guard lk(away.m);
    if (!lock.try_lock()) return 0;
    away.held = true;
    hold = ++away.hold;
    watch = away.waiting > 0 && !std::exchange(away.watched, true);
  }
  if (watch) asio::co_spawn(executor, Line::watch(shared_from_this()), asio::detached);
  return hold;
}

void Line::give_back_away(std::uint64_t n) {
  {
    std::lock_guard lk(away.m);
    if (!away.held || away.hold != n || (away.exchange && away.exchange->taken())) return;
    away.held = false;
    away.exchange.reset();
  }
  lock.unlock();
}

Line::Waiter::Waiter(const std::shared_ptr<Line>& line) : line_(line) {
  bool watch = false;
  {
    std::lock_guard lk(line->away.m);
    ++line->away.waiting;
    watch = line->away.held && !std::exchange(line->away.watched, true);
  }
  if (watch) asio::co_spawn(line->executor, Line::watch(line), asio::detached);
}

Line::Waiter::~Waiter() {
  std::lock_guard lk(line_->away.m);
  --line_->away.waiting;
}

asio::awaitable<void> Line::watch(std::shared_ptr<Line> line) {
  asio::steady_timer timer(line->executor);
  for (;;) {
    std::shared_ptr<AwayExchange> take;
    auto look_again = Clock::now();
    {
      std::lock_guard lk(line->away.m);
      if (!line->away.held || line->away.waiting == 0) {
        line->away.watched = false;
        co_return;
      }
      if (auto& x = line->away.exchange) {
        if (x->take_if_behind(look_again, look_again)) take = x;
      } else {
        look_again += kAwayGrace;  // between the holder's steps
      }
    }
    if (take) {
      co_await take->run_to_end();
      continue;
    }
    timer.expires_at(look_again);
    co_await timer.async_wait(kTok);
  }
}

AwayExchange::AwayExchange(const RtuClient& client, Request request, Policy policy, std::chrono::nanoseconds limit)
    : line_(client.line()),
      fd_(client.port()),
      x_(std::move(request), policy, limit, line_->received, line_->book),
      // Once the worker drives, nobody is left to give the exchange up.
      io_(fd_->get(), x_, [this] { return who(state_.load(std::memory_order_relaxed)) == kWorker || !go_on_ || go_on_(); }) {}

bool AwayExchange::begin_step() {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  // The worker takes the exchange only from kIdle: from here on it waits for this step's end.
  if (who(s) != kIdle || !state_.compare_exchange_strong(s, s | kStepping, std::memory_order_acq_rel)) return false;
  if (!std::exchange(registered_, true)) {
    // The driver holds the line away: this exchange is its exchange in flight.
    std::lock_guard lk(line_->away.m);
    hold_ = line_->away.hold;
    line_->away.exchange = shared_from_this();
  }
  return true;
}

void AwayExchange::end_step(const std::optional<Next>& next) {
  const std::uint64_t s = state_.load(std::memory_order_relaxed);  // kStepping: only the driver changes it
  if (!next || (next->wait != PortExchange::Wait::Done && next->wait != PortExchange::Wait::Stopped)) {
    if (next) until_.store(next->until.time_since_epoch().count(), std::memory_order_relaxed);
    state_.store((s & ~kWho) + kOneStep, std::memory_order_release);
    return;
  }
  state_.store(kLeft, std::memory_order_release);
  unregister();
  io_.stop();
}

bool AwayExchange::abandon() {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  if (who(s) != kIdle || !state_.compare_exchange_strong(s, kLeft, std::memory_order_acq_rel)) return false;
  unregister();
  io_.stop();
  return true;
}

void AwayExchange::unregister() {
  std::lock_guard lk(line_->away.m);
  if (line_->away.exchange.get() == this) line_->away.exchange.reset();
}

bool AwayExchange::take_if_behind(Clock::time_point now, Clock::time_point& look_again) {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  const auto until = Clock::time_point(Clock::duration(until_.load(std::memory_order_relaxed)));
  look_again = now + kAwayGrace;
  if (who(s) != kIdle) return false;
  if (now < until + kAwayGrace) {
    look_again = until + kAwayGrace;
    return false;
  }
  worker_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  // Fails when the driver has stepped since: it is running after all.
  return state_.compare_exchange_strong(s, kWorker, std::memory_order_acq_rel);
}

asio::awaitable<void> AwayExchange::run_to_end() {
  asio::steady_timer timer(line_->executor);
  // Its time is up: what came meanwhile is looked at first, as the driver would have.
  co_await drive_on_worker(fd_->get(), timer, io_, io_.time_up(), nullptr, &worker_until_);
  io_.stop();
  bool give_back = false;
  {
    std::lock_guard lk(line_->away.m);
    state_.store(kFinished, std::memory_order_release);
    if (line_->away.exchange.get() == this) line_->away.exchange.reset();
    if (line_->away.held && line_->away.hold == hold_) {
      line_->away.held = false;
      give_back = true;
    }
  }
  if (give_back) line_->lock.unlock();
}

asio::awaitable<Result<Words>> RtuClient::run(Exchange& x) {
  assert(co_await asio::this_coro::executor == line_->executor);
  if (!is_open()) co_return Error("serial port is closed");
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const PortExchange::GoOn go_on = [cancellation] { return cancellation.cancelled() == asio::cancellation_type::none; };
  PortExchange io(port_->get(), x, go_on);  // cut short by cancellation: its frame is dropped on the way out
  if (!co_await drive_on_worker(port_->get(), timer_, io, io.start(), go_on)) throw_cancelled();
  co_return x.take_result();
}

Status RtuClient::close() { return port_->release(); }

}  // namespace qz::modbus
