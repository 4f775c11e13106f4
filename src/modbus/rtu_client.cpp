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

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/fork.h"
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
  std::mutex m;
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
  std::lock_guard lk(m_);
  if (holds_ == 0) return serial::set_up_raw(port->get(), baud);
  QZ_DEBUG(kCtxTarget, "serial port {}: its settings wait for the firmware update on it to end", port_name);
  std::erase_if(waiting_, [](const Waiting& w) {
    auto p = w.port.lock();
    return !p || p->released();
  });
  waiting_.push_back({port, port_name, baud});
  return {};
}

void PortSettings::hold() {
  std::lock_guard lk(m_);
  ++holds_;
}

void PortSettings::release() {
  std::lock_guard lk(m_);
  if (--holds_ > 0) return;
  // The latest client opened meanwhile that is still open: the port is as if it was opened now.
  std::vector<Waiting> waiting = std::exchange(waiting_, {});
  for (auto w = waiting.rbegin(); w != waiting.rend(); ++w) {
    std::shared_ptr<PortFd> port = w->port.lock();
    if (!port || port->released()) continue;
    if (Status s = serial::set_up_raw(port->get(), w->baud); !s)
      QZ_WARN(kCtxTarget, "Failed to set serial port {} to {} baud: {}", w->port_name, w->baud, s.error().message);
    break;
  }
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

asio::awaitable<Result<Words>> RtuClient::run(Exchange& x) {
  assert(co_await asio::this_coro::executor == line_->executor);
  if (!is_open()) co_return Error("serial port is closed");
  Watched port(line_->executor, port_->get());
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto go_on = [cancellation] { return cancellation.cancelled() == asio::cancellation_type::none; };
  PortExchange io(port_->get(), x, go_on);  // cut short by cancellation: its frame is dropped on the way out
  using Wait = PortExchange::Wait;
  for (PortExchange::Next next = io.start();;) {
    switch (next.wait) {
      case Wait::Done: co_return x.take_result();
      case Wait::Stopped: throw_cancelled();
      case Wait::Writable: {
        timer_.expires_at(next.until);
        auto ready = co_await ((*port).async_wait(asio::posix::descriptor_base::wait_write, kTok) ||
                               timer_.async_wait(kTok));
        if (!go_on()) throw_cancelled();
        next = ready.index() == 1 ? io.time_up() : io.writable();
        break;
      }
      case Wait::Readable: {
        // The reactor reports a port becoming readable once: bytes that came while no wait was
        // pending (another thread ran the reactor meanwhile) are only found by reading.
        next = io.readable();
        if (next.wait != Wait::Readable) break;
        timer_.expires_at(next.until);
        auto ready = co_await ((*port).async_wait(asio::posix::descriptor_base::wait_read, kTok) ||
                               timer_.async_wait(kTok));
        if (!go_on()) throw_cancelled();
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

Status RtuClient::close() { return port_->release(); }

}  // namespace qz::modbus
