// Log records of the library. A statement above the maximum level costs one comparison; the
// message is formatted only when the installed logger wants the record. No record is made while
// one of the module's mutexes is held (utils/mutex.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qz::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;  // "qz_device_sdk::vorak::api"
  std::string_view message;
  const char* file;
  int line;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Cheap pre-check before formatting; may be conservative (true).
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// MAX_LOG_LEVEL: Off until a logger is installed.
inline std::atomic<Level> max_level{Level::Off};

// Installs the process-wide logger once; false (and the logger is deleted) when one is set already.
bool set_logger(Logger* logger, Level max);
Logger* logger() noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(max_level.load(std::memory_order_relaxed))) return false;
  Logger* lg = logger();
  return lg != nullptr && lg->enabled(level, target);
}

void emit(Level level, std::string_view target, const char* file, int line, std::string_view message);

}  // namespace qz::log

#define QZ_LOG(level, target, ...)                                                       \
  do {                                                                                   \
    if (::qz::log::enabled(level, target))                                               \
      ::qz::log::emit(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));    \
  } while (0)
#define QZ_ERROR(target, ...) QZ_LOG(::qz::log::Level::Error, target, __VA_ARGS__)
#define QZ_WARN(target, ...) QZ_LOG(::qz::log::Level::Warn, target, __VA_ARGS__)
#define QZ_INFO(target, ...) QZ_LOG(::qz::log::Level::Info, target, __VA_ARGS__)
#define QZ_DEBUG(target, ...) QZ_LOG(::qz::log::Level::Debug, target, __VA_ARGS__)
#define QZ_TRACE(target, ...) QZ_LOG(::qz::log::Level::Trace, target, __VA_ARGS__)
