// Line settings as another opener of the same port sees them. termios2 lives in the kernel's
// headers, which clash with <termios.h>, so this file creates its pty without the latter.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "modbus/modbus_ctx.h"
#include "serial/raw_port.h"
#include "support/pty.h"
#include "utils/runtime.h"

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

// While a firmware transfer holds the port's settings, a Modbus client opened on the port (by any
// name) leaves them as the transfer set them; when the hold ends, the latest such client still open
// sets its own.
TEST(LineSettings, HeldForATransferThenTheLatestClientsOwn) {
  Pty pty(true);
  Runtime rt{1};
  auto first = modbus::open_modbus_ctx(rt.executor(), pty.path, 115200, 1);
  ASSERT_TRUE(first) << first.error().message;
  const auto line = first->client->line();
  line->settings.hold();
  auto transfer = open_stream_port(pty.path, 460800);
  ASSERT_TRUE(transfer);

  const std::string alias = ::testing::TempDir() + "qz_settings_alias";
  std::remove(alias.c_str());
  ASSERT_EQ(::symlink(pty.path.c_str(), alias.c_str()), 0);
  auto by_alias = modbus::open_modbus_ctx(rt.executor(), alias, 1200, 1);
  std::remove(alias.c_str());
  auto closed_before_the_end = modbus::open_modbus_ctx(rt.executor(), pty.path, 57600, 1);
  ASSERT_TRUE(by_alias && closed_before_the_end);
  EXPECT_EQ(by_alias->client->line(), line);
  ASSERT_TRUE(closed_before_the_end->client->close());
  EXPECT_EQ(settings_of(pty.path).c_ospeed, 460800u);

  line->settings.release();
  const termios2 t = settings_of(pty.path);
  EXPECT_EQ(t.c_ospeed, 1200u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // Nothing held: a client sets its own at once.
  auto later = modbus::open_modbus_ctx(rt.executor(), pty.path, 19200, 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(settings_of(pty.path).c_ospeed, 19200u);
}

TEST(RawPort, LineTime) {
  EXPECT_EQ(line_time(12, 9600), std::chrono::nanoseconds(12'500'000));
  EXPECT_EQ(line_time(1, 115200), std::chrono::nanoseconds(86'805));
}

}  // namespace
}  // namespace qz::serial
