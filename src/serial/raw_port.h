// Opening a serial port raw: the exact baud rate (any number, through termios2), 8 data bits, no
// parity, 1 stop bit, no flow control, DTR raised. Exclusive access is taken while the port is set
// up and given up again, so other processes may open the same port afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "utils/result.h"

namespace qz::serial {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The error text is the system's description of the failure ("No such file or directory").
Result<UniqueFd> open_raw_port(const std::string& path, std::uint32_t baud);
// The two steps of open_raw_port: the open, which leaves the line as it is, and the set-up.
Result<UniqueFd> open_port(const std::string& path);
Status set_up_raw(int fd, std::uint32_t baud);

// The same open for a framed-message stream: any rate, 0 included (DTR is then left alone), and the
// line settings are read back: settings the driver did not take fail the open with "Settings did
// not apply correctly".
Result<UniqueFd> open_stream_port(const std::string& path, std::uint32_t baud);

// A port's line settings (rate, framing, modes), kept to be put back later: a tty has one set,
// whichever of its descriptors changed it.
struct LineSettings {
  alignas(4) unsigned char bytes[64];
};
Result<LineSettings> read_line_settings(int fd);
Status write_line_settings(int fd, const LineSettings& settings);

// Drops whatever the line delivered that nobody has read yet.
void discard_input(int fd) noexcept;
// Drops whatever was written that has not gone out on the line yet.
void discard_output(int fd) noexcept;

// Time that `bytes` characters take on a line at `baud` with 10 bits per character (8N1).
std::chrono::nanoseconds line_time(std::size_t bytes, std::uint32_t baud) noexcept;

}  // namespace qz::serial
