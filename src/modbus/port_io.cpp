#include "modbus/port_io.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "serial/raw_port.h"
#include "utils/log.h"

namespace qz::modbus {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// Writes `data`: the bytes the port took (0 when it takes none now), or -1 with errno set.
ssize_t write_some(int fd, const std::uint8_t* data, std::size_t size) {
  ssize_t n;
  while ((n = ::write(fd, data, size)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

}  // namespace

PortExchange::Next PortExchange::next(Step s) {
  for (;;) {
    if (!s.warn.empty()) {
      if (!go_on()) return {Wait::Stopped};
      QZ_WARN(kCtxTarget, "{}", s.warn);
    }
    switch (s.kind) {
      case Step::Kind::Done:
        // A failure is the caller's only if it still waits for it; a result is kept either way.
        if (!x_.succeeded() && !go_on()) return {Wait::Stopped};
        return {Wait::Done};
      case Step::Kind::Send:
        if (!go_on()) return {Wait::Stopped};
        s = send();
        continue;
      case Step::Kind::Receive:
        // A request fits the port's output buffer, which the last exchange left drained: only a
        // port that does not take it at once is waited for.
        return {writing_ ? Wait::Writable : Wait::Readable, s.until};
    }
  }
}

PortExchange::Next PortExchange::start() { return next(x_.start(Clock::now())); }

PortExchange::Step PortExchange::send() {
  drop_cut_frame();
  serial::discard_input(fd_);
  Step s = x_.attempt(Clock::now());
  until_ = s.until;
  written_ = 0;
  writing_ = true;
  const ssize_t n = write_some(fd_, x_.frame().data(), x_.frame().size());
  if (n < 0) {
    writing_ = false;
    return x_.failed(system_text(errno), Clock::now());
  }
  written_ = static_cast<std::size_t>(n);
  writing_ = written_ < x_.frame().size();
  return s;
}

PortExchange::Next PortExchange::writable() {
  if (!writing_) return next({Step::Kind::Receive, until_, {}});
  const auto& frame = x_.frame();
  const ssize_t n = write_some(fd_, frame.data() + written_, frame.size() - written_);
  if (n < 0) return failed(system_text(errno));
  written_ += static_cast<std::size_t>(n);
  writing_ = written_ < frame.size();
  return next({Step::Kind::Receive, until_, {}});
}

PortExchange::Step PortExchange::read() {
  const auto space = x_.space();
  ssize_t n;
  while ((n = ::read(fd_, space.data(), space.size())) < 0 && errno == EINTR) {
  }
  if (n > 0) return x_.received(static_cast<std::size_t>(n), Clock::now());
  if (n == 0) return x_.failed("End of file", Clock::now());
  if (errno == EAGAIN || errno == EWOULDBLOCK) return x_.received(0, Clock::now());
  return x_.failed(system_text(errno), Clock::now());
}

PortExchange::Next PortExchange::readable() { return next(read()); }

PortExchange::Next PortExchange::failed(std::string error) {
  drop_cut_frame();
  return next(x_.failed(std::move(error), Clock::now()));
}

PortExchange::Next PortExchange::time_up() {
  if (!writing_) return readable();
  drop_cut_frame();
  return next(x_.received(0, Clock::now()));  // time up before the frame was out
}

void PortExchange::drop_cut_frame() noexcept {
  if (!writing_) return;
  writing_ = false;
  if (written_ > 0) serial::discard_output(fd_);
}

}  // namespace qz::modbus
