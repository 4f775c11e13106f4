#include "utils/log.h"

namespace qz::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
}

bool set_logger(Logger* lg, Level max) {
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, lg, std::memory_order_acq_rel)) {
    delete lg;
    return false;
  }
  max_level.store(max, std::memory_order_release);
  return true;
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  if (Logger* lg = logger()) lg->log(Record{level, target, message, file, line});
}

}  // namespace qz::log
