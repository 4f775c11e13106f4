// Diagnostic events of the asynchronous I/O layers (runtimes, timers). They go only to the
// console writer that init_config installs, never to Python logging; before that they are dropped.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace qz::diagnostics {

enum class Level : unsigned char { Debug, Info };

// Whether the console writer is installed and lets events of `level` through.
bool enabled(Level level) noexcept;
void write(Level level, std::string_view message);

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qz::diagnostics
