/*
 * Holds the process-wide logger pointer and hands records to it. In lock-checking builds, a record
 * made while a module mutex is held stops the process instead of being delivered.
 */
#include "utils/log.h"

#include <cstdio>
#include <cstdlib>

#include "utils/mutex.h"

namespace qz::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};

#ifdef QZ_LOCK_CHECK
// A record made under one of the module's mutexes: the process stops, so that no test passes with
// one (utils/mutex.h).
[[noreturn]] void refuse(std::string_view target, const char* file, int line, std::string_view message) {
  std::fprintf(stderr, "qz_device_sdk: a log record made while %u of the module's mutexes are held, at %s:%d [%.*s] %.*s\n",
               lock_check::held(), file, line, static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}
#endif
}  // namespace

bool set_logger(Logger* lg, Level max) {
  Logger* expected = nullptr;
  // Only the first installer wins. A rejected logger is deleted here, so the caller gives up
  // ownership either way.
  if (!g_logger.compare_exchange_strong(expected, lg, std::memory_order_acq_rel)) {
    delete lg;
    return false;
  }
  // max_level leaves Off only once a logger is in place.
  max_level.store(max, std::memory_order_release);
  return true;
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, const char* file, int line, std::string_view message) {
#ifdef QZ_LOCK_CHECK
  if (lock_check::held() != 0) refuse(target, file, line, message);
#endif
  // With no logger installed, the record is dropped.
  if (Logger* lg = logger()) lg->log(Record{level, target, message, file, line});
}

}  // namespace qz::log
