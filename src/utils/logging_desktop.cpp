#include "utils/logging_desktop.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "utils/diagnostics.h"
#include "utils/panic.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::utils::logging_desktop";

std::atomic<spdlog::logger*> g_console{nullptr};
std::shared_ptr<spdlog::logger>* g_console_owner = nullptr;  // leaked: used until exit

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Error: return spdlog::level::err;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Trace: return spdlog::level::trace;
    case log::Level::Off: break;
  }
  return spdlog::level::off;
}

void init_logging(log::Level level) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  try {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                             : spdlog::color_mode::never);
    auto lg = std::make_shared<spdlog::logger>("qz_device_sdk", std::move(sink));
    lg->set_level(to_spdlog(level));
    lg->flush_on(spdlog::level::trace);  // line-buffered
    if (g_console.load() != nullptr) throw std::runtime_error("a global default subscriber has already been set");
    g_console_owner = new std::shared_ptr<spdlog::logger>(lg);
    g_console.store(lg.get());
  } catch (const std::exception& e) {
    panic(std::string("Failed to set subscriber: ") + e.what());
  }
}

}  // namespace

void init_desktop_logging(log::Level level) {
  // LOGGING_INIT: a failed set-up poisons the guard, so every later call fails too.
  static std::mutex m;
  static int state = 0;  // 0 not run, 1 done, 2 poisoned
  {
    std::lock_guard lk(m);
    if (state == 2) panic("Failed to set subscriber: initialisation failed earlier");
    if (state == 0) {
      try {
        init_logging(level);
        state = 1;
      } catch (...) {
        state = 2;
        throw;
      }
    }
  }
  QZ_INFO(kTarget, "qz_device_sdk version: {}", QZ_VERSION);
}

namespace diagnostics {

std::shared_ptr<spdlog::logger> current() noexcept {
  return g_console.load() ? *g_console_owner : nullptr;
}
void write_info(const std::string& message) {
  if (auto* lg = g_console.load()) lg->info(message);
}
void write_debug(const std::string& message) {
  if (auto* lg = g_console.load()) lg->debug(message);
}

}  // namespace diagnostics
}  // namespace qz
