#pragma once

#include "utils/log.h"

namespace qz {

// Installs the console writer for diagnostic events once per process, then logs the version.
// Throws Panic("Failed to set subscriber: ...") when the writer cannot be installed, on this and
// every later call.
void init_desktop_logging(log::Level level);

}  // namespace qz
