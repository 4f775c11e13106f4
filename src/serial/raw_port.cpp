// termios2 lives in the kernel's headers, which clash with <termios.h>: only this file uses them.
#include "serial/raw_port.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qz::serial {
namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

void make_raw(termios2& tio, std::uint32_t baud) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;  // 100 ms; reads never block here since the port is non-blocking
}

bool configure(int fd, std::uint32_t baud) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  make_raw(tio, baud);
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}

// The settings as written and as read back agree. The rate fields are left out: a driver may
// report the rate it could actually set.
bool same_settings(const termios2& a, const termios2& b) {
  constexpr tcflag_t kRate = CBAUD | (CBAUD << IBSHIFT);
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         (a.c_cflag & ~kRate) == (b.c_cflag & ~kRate) && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_raw_port(const std::string& path, std::uint32_t baud) {
  if (baud == 0) return Error("invalid baud rate: 0");
  auto fd = open_port(path);
  if (!fd) return fd;
  if (Status s = set_up_raw(fd->get(), baud); !s) return std::move(s).error();
  return fd;
}

Result<UniqueFd> open_port(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  return fd;
}

Status set_up_raw(int fd, std::uint32_t baud) {
  if (::ioctl(fd, TIOCEXCL) != 0) return os_error(errno);
  // Exclusive access is given up on failure too: the descriptor may stay open (a client whose
  // settings were set after its open).
  const auto failed = [fd] {
    const int err = errno;
    ::ioctl(fd, TIOCNXCL);
    return os_error(err);
  };
  if (!configure(fd, baud)) return failed();
  // A pty has no modem lines: raising DTR there fails harmlessly.
  int dtr = TIOCM_DTR;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) return failed();
  if (::ioctl(fd, TIOCNXCL) != 0) return os_error(errno);
  return {};
}

Result<UniqueFd> open_stream_port(const std::string& path, std::uint32_t baud) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return os_error(errno);
  struct termios2 wanted {};
  if (::ioctl(fd.get(), TCGETS2, &wanted) != 0) return os_error(errno);
  make_raw(wanted, baud);
  if (::ioctl(fd.get(), TCSETS2, &wanted) != 0) return os_error(errno);
  struct termios2 got {};
  if (::ioctl(fd.get(), TCGETS2, &got) != 0) return os_error(errno);
  if (!same_settings(wanted, got)) return Error("Settings did not apply correctly");
  if (baud != 0) {
    int dtr = TIOCM_DTR;
    if (::ioctl(fd.get(), TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) return os_error(errno);
  }
  if (::ioctl(fd.get(), TIOCNXCL) != 0) return os_error(errno);
  return fd;
}

static_assert(sizeof(termios2) <= sizeof(LineSettings::bytes));

Result<LineSettings> read_line_settings(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return os_error(errno);
  LineSettings out{};
  std::memcpy(out.bytes, &tio, sizeof tio);
  return out;
}

Status write_line_settings(int fd, const LineSettings& settings) {
  struct termios2 tio {};
  std::memcpy(&tio, settings.bytes, sizeof tio);
  if (::ioctl(fd, TCSETS2, &tio) != 0) return os_error(errno);
  return {};
}

void discard_input(int fd) noexcept {
  ::ioctl(fd, TCFLSH, TCIFLUSH);
  // Bytes still on their way into the line discipline escape the flush; take them too.
  std::uint8_t sink[256];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::read(fd, sink, sizeof sink);
    if (n <= 0) break;
  }
}

void discard_output(int fd) noexcept { ::ioctl(fd, TCFLSH, TCOFLUSH); }

std::chrono::nanoseconds line_time(std::size_t bytes, std::uint32_t baud) noexcept {
  if (baud == 0) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000 / baud);
}

}  // namespace qz::serial
