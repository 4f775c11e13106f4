// Diagnostic events of the asynchronous I/O layers (runtimes, timers). They go only to the
// console writer that init_config installs, never to Python logging; before that they are dropped.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>

namespace spdlog { class logger; }

namespace qz::diagnostics {

std::shared_ptr<spdlog::logger> current() noexcept;
void write_info(const std::string& message);
void write_debug(const std::string& message);

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  if (current()) write_info(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (current()) write_debug(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qz::diagnostics
