// A pseudo-terminal for the serial tests: the master side, and the slave side's path. Includes no
// <termios.h>, so files using the kernel's termios2 can use it too.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace qz::testing {

struct Pty {
  // hold_slave: keep a slave descriptor open, so the master side never reads EIO while the port
  // under test is closed.
  explicit Pty(bool hold_slave = false) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    path = ::ptsname(master);
    if (hold_slave) slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() {
    close_master();
    close_slave();
  }
  void close_master() {
    if (master >= 0) ::close(std::exchange(master, -1));
  }
  void close_slave() {
    if (slave >= 0) ::close(std::exchange(slave, -1));
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace qz::testing
