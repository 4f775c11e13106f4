// A minimal fast Modbus RTU slave on a pseudo-terminal, so that request rates measure the client:
// answers every read with ascending words and every write with its echo, for any slave id. Prints
// the port to open, then serves until stdin closes.
//   rtu_responder [PACE_US]
// With PACE_US, each reply goes out that many microseconds after its request came, as a line's
// own time would space them (a short read takes about 2 ms at 115200 baud).
#include <time.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "utils/crc.h"

namespace {

void put_crc(std::vector<std::uint8_t>& b) {
  const std::uint16_t c = qz::crc16_modbus(b);
  b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(static_cast<std::uint8_t>(c >> 8));
}

void sleep_until(const timespec& t) {
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

timespec after(timespec t, long us) {
  t.tv_nsec += us * 1000;
  t.tv_sec += t.tv_nsec / 1'000'000'000;
  t.tv_nsec %= 1'000'000'000;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long pace_us = argc > 1 ? std::atol(argv[1]) : 0;
  int master = -1, slave = -1;
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  std::printf("%s\n", name);
  std::fflush(stdout);

  std::vector<std::uint8_t> in, reply;
  std::uint8_t chunk[1024];
  pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents) return 0;  // the driver closed our stdin
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) continue;
    timespec came{};
    ::clock_gettime(CLOCK_MONOTONIC, &came);
    in.insert(in.end(), chunk, chunk + n);
    while (in.size() >= 8) {
      const std::uint8_t fn = in[1];
      const std::size_t len = fn == 0x10 ? 9u + in[6] : 8u;
      if (in.size() < len) break;
      reply.assign(in.begin(), in.begin() + 2);
      if (fn == 0x03 || fn == 0x04) {
        const unsigned count = static_cast<unsigned>(in[4] << 8 | in[5]);
        reply.push_back(static_cast<std::uint8_t>(2 * count));
        for (unsigned i = 0; i < count; ++i) {
          reply.push_back(0);
          reply.push_back(static_cast<std::uint8_t>(i));
        }
      } else {
        reply.insert(reply.end(), in.begin() + 2, in.begin() + 6);
      }
      put_crc(reply);
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      if (pace_us > 0) sleep_until(after(came, pace_us));
      if (::write(master, reply.data(), reply.size()) < 0) return 1;
    }
  }
}
