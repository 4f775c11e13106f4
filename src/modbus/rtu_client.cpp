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
#include "utils/log.h"

namespace qz::modbus {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Step = Exchange::Step;
// Both branches of `wait || timer` report through their tuple: a failed wait is not a timeout.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

std::string system_text(int err) { return std::system_category().message(err); }

// A device as the kernel knows it, whatever name it was opened by.
struct DeviceKey {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DeviceKey&) const = default;
};

DeviceKey key_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, static_cast<ino_t>(fd)};  // unknown: a line of its own
  if (S_ISCHR(st.st_mode)) return {st.st_rdev, 0};
  return {st.st_dev, st.st_ino};
}

// The lines of this process by device; never destroyed (a fork may come while statics are).
struct Lines {
  Lines() { fork::hold_across(m); }
  std::mutex m;
  std::map<DeviceKey, std::weak_ptr<Line>>* by_device = nullptr;  // of the process `generation`
  std::uint64_t generation = 0;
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
  auto fresh = std::make_shared<Line>(std::move(ex));  // made outside the lock, which stays a leaf
  std::lock_guard lk(all.m);
  if (!all.by_device || all.generation != fork::generation()) {
    // A forked child starts with no lines: the parent's (and their workers) are not its own.
    all.by_device = new std::map<DeviceKey, std::weak_ptr<Line>>();
    all.generation = fork::generation();
  }
  std::erase_if(*all.by_device, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = all.by_device->find(key); it != all.by_device->end())
    if (auto line = it->second.lock()) return line;
  (*all.by_device)[key] = fresh;
  return fresh;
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
  const int fd = port_->get();
  Watched port(line_->executor, fd);
  Step s = x.start(Clock::now());
  for (;;) {
    if (!s.warn.empty()) QZ_WARN(kCtxTarget, "{}", s.warn);
    switch (s.kind) {
      case Step::Kind::Done: co_return x.take_result();
      case Step::Kind::Send: {
        auto sent = port_io::send(fd, x);
        s = std::move(sent.step);
        // A request fits the port's output buffer, which the last exchange left drained: only a
        // port that does not take it at once waits against the timer.
        std::size_t done = sent.written;
        struct DropCut {
          int fd;
          const Exchange& x;
          const std::size_t& done;
          ~DropCut() { port_io::drop_cut_frame(fd, x, done); }  // on time up and on cancellation
        } drop_cut{fd, x, done};
        while (s.kind == Step::Kind::Receive && done < x.frame().size()) {
          timer_.expires_at(s.until);
          auto ready = co_await ((*port).async_wait(asio::posix::descriptor_base::wait_write, kTok) ||
                                 timer_.async_wait(kTok));
          co_await throw_if_cancelled();
          if (ready.index() == 1) {
            s = x.received(0, Clock::now());  // time up before the frame was out
            break;
          }
          auto more = port_io::write_more(fd, x, done);
          if (more.failed) s = std::move(*more.failed);
          done += more.written;
        }
        break;
      }
      case Step::Kind::Receive: {
        // The reactor reports a port becoming readable once: bytes that came while no wait was
        // pending (another thread ran the reactor meanwhile) are only found by reading.
        s = port_io::read(fd, x);
        if (s.kind != Step::Kind::Receive) break;
        timer_.expires_at(s.until);
        auto ready = co_await ((*port).async_wait(asio::posix::descriptor_base::wait_read, kTok) ||
                               timer_.async_wait(kTok));
        co_await throw_if_cancelled();
        if (ready.index() == 0) {
          if (auto [ec] = std::get<0>(ready); ec) {
            s = x.failed(ec.message(), Clock::now());
            break;
          }
        }
        // Readable, or the time is up: what the port holds now is looked at either way.
        s = port_io::read(fd, x);
        break;
      }
    }
  }
}

Status RtuClient::close() { return port_->release(); }

namespace port_io {

Sent send(int fd, Exchange& x) {
  serial::discard_input(fd);
  Sent out{x.attempt(Clock::now()), 0};
  const auto& frame = x.frame();
  ssize_t n;
  while ((n = ::write(fd, frame.data(), frame.size())) < 0 && errno == EINTR) {
  }
  if (n >= 0)
    out.written = static_cast<std::size_t>(n);
  else if (errno != EAGAIN && errno != EWOULDBLOCK)
    out.step = x.failed(system_text(errno), Clock::now());
  return out;
}

Wrote write_more(int fd, Exchange& x, std::size_t offset) {
  const auto& frame = x.frame();
  ssize_t n;
  while ((n = ::write(fd, frame.data() + offset, frame.size() - offset)) < 0 && errno == EINTR) {
  }
  if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, std::nullopt};
  return {0, x.failed(system_text(errno), Clock::now())};
}

void drop_cut_frame(int fd, const Exchange& x, std::size_t written) noexcept {
  // Left queued, the piece would go out glued to the next frame (a retry's, the next request's)
  // with no silence between them, and the device would take both for one bad frame.
  if (written > 0 && written < x.frame().size()) serial::discard_output(fd);
}

Exchange::Step read(int fd, Exchange& x) {
  const auto space = x.space();
  ssize_t n;
  while ((n = ::read(fd, space.data(), space.size())) < 0 && errno == EINTR) {
  }
  if (n > 0) return x.received(static_cast<std::size_t>(n), Clock::now());
  if (n == 0) return x.failed("End of file", Clock::now());
  if (errno == EAGAIN || errno == EWOULDBLOCK) return x.received(0, Clock::now());
  return x.failed(system_text(errno), Clock::now());
}

}  // namespace port_io

}  // namespace qz::modbus
