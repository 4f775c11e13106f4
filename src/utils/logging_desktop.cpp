/*
 * Installs the console writer that carries diagnostic events to standard output, and serves
 * diagnostics::enabled and write from it. init_desktop_logging runs the install at most once under
 * a static mutex, marks itself poisoned if the install throws, and then logs the version through
 * the log module. The writer is read through an atomic pointer, so events made before installation
 * find null and are dropped.
 */
#include "utils/logging_desktop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "utils/diagnostics.h"
#include "utils/mutex.h"
#include "utils/panic.h"
#include "utils/version.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::utils::logging_desktop";

// The console writer: one line per event on standard output, flushed at once,
// "[2024-05-01 12:00:00.123] [qz_device_sdk] [info] text", the level coloured unless NO_COLOR.
struct Console {
  log::Level max;
  bool colour;
  Mutex lock;  // whole lines, in order
};

std::atomic<Console*> g_console{nullptr};  // leaked once installed: used until exit

void init_logging(log::Level level) {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour stays on when NO_COLOR is unset or set to an empty value.
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  Console* expected = nullptr;
  auto* console = new Console{level, colour, {}};
  // A second install deletes the new writer and panics, leaving the first one in use.
  if (!g_console.compare_exchange_strong(expected, console)) {
    delete console;
    panic("Failed to set subscriber: a global default subscriber has already been set");
  }
}

log::Level level_of(diagnostics::Level level) {
  // Diagnostic Info maps to log Info and anything else to Debug, so it can be compared with the
  // writer's maximum.
  return level == diagnostics::Level::Info ? log::Level::Info : log::Level::Debug;
}

}  // namespace

void init_desktop_logging(log::Level level) {
  // LOGGING_INIT: a failed set-up poisons the guard, so every later call fails too.
  static Mutex m;
  static int state = 0;  // 0 not run, 1 done, 2 poisoned
  {
    std::lock_guard lk(m);
    if (state == 2) panic("Failed to set subscriber: initialisation failed earlier");
    // Once state is 1, later calls skip the install but still log the version.
    if (state == 0) {
      try {
        init_logging(level);
        state = 1;
      } catch (...) {
        // The exception propagates now, and every later call panics at the poisoned check above.
        state = 2;
        throw;
      }
    }
  }
  // The version is logged after the lock is released, since no record may be made while a module
  // mutex is held.
  QZ_INFO(kTarget, "qz_device_sdk version: {}", QZ_VERSION);
}

namespace diagnostics {

bool enabled(Level level) noexcept {
  const Console* console = g_console.load(std::memory_order_acquire);
  // Level values rise with verbosity, so a Debug event (4) passes only when the maximum is Debug
  // or Trace.
  return console != nullptr && static_cast<int>(level_of(level)) <= static_cast<int>(console->max);
}

void write(Level level, std::string_view message) {
  Console* console = g_console.load(std::memory_order_acquire);
  if (console == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Keeps the milliseconds within the second: a count ending in 5123 gives 123, and 7 is printed
  // as 007.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r is used because several threads may write events at once.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const char* name = level == Level::Info ? "info" : "debug";
  const char* on = !console->colour ? "" : level == Level::Info ? "\x1b[32m" : "\x1b[36m";
  const char* off = console->colour ? "\x1b[m" : "";
  const std::string line = fmt::format("[{}.{:03}] [qz_device_sdk] [{}{}{}] {}\n", stamp, millis, on, name, off, message);
  // The line is fully formatted before the lock is taken, so the lock covers only the write and
  // flush and whole lines never interleave.
  std::lock_guard lk(console->lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace diagnostics
}  // namespace qz
