// Line settings as another opener of the same port sees them. termios2 lives in the kernel's
// headers, which clash with <termios.h>, so this file creates its pty without the latter.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "serial/raw_port.h"
#include "support/pty.h"

namespace qz::serial {
namespace {

using qz::testing::Pty;

termios2 settings_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  EXPECT_GE(fd.get(), 0) << "a second opener must get the port";
  termios2 t{};
  EXPECT_EQ(::ioctl(fd.get(), TCGETS2, &t), 0);
  return t;
}

TEST(RawPort, ExactRateRaw8N1AndOpenToOthers) {
  for (std::uint32_t baud : {115200u, 460800u, 250000u, 19200u}) {
    Pty pty;
    auto fd = open_raw_port(pty.path, baud);
    ASSERT_TRUE(fd) << fd.error().message;
    const termios2 t = settings_of(pty.path);
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_ispeed, baud);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

TEST(RawPort, Failures) {
  struct Row {
    const char* path;
    std::uint32_t baud;
    const char* message;
  };
  const Row rows[] = {
      {"/dev/no-such-port", 115200, "No such file or directory"},
      {"/dev/null", 115200, "Inappropriate ioctl for device"},
      {"/dev/null", 0, "invalid baud rate: 0"},
  };
  for (const Row& r : rows) {
    auto fd = open_raw_port(r.path, r.baud);
    ASSERT_FALSE(fd) << r.path;
    EXPECT_EQ(fd.error().message, r.message);
  }
}

TEST(RawPort, StreamPortsTakeAnyRateAndCheckTheirSettings) {
  for (std::uint32_t baud : {0u, 250000u}) {
    Pty pty;
    auto fd = open_stream_port(pty.path, baud);
    ASSERT_TRUE(fd) << fd.error().message;
    const termios2 t = settings_of(pty.path);
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
  EXPECT_EQ(open_stream_port("/dev/no-such-port", 9600).error().message, "No such file or directory");
  EXPECT_EQ(open_stream_port("/dev/null", 9600).error().message, "Inappropriate ioctl for device");
}

TEST(RawPort, LineTime) {
  EXPECT_EQ(line_time(12, 9600), std::chrono::nanoseconds(12'500'000));
  EXPECT_EQ(line_time(1, 115200), std::chrono::nanoseconds(86'805));
}

}  // namespace
}  // namespace qz::serial
