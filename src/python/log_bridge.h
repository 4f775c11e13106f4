// The route of every log record into Python `logging`.
#pragma once

namespace qz::py {

// Installs the bridge as the process-wide logger with the maximum level Debug. Throws Panic when
// `logging` cannot be imported or a logger is installed already.
void install_log_bridge();

}  // namespace qz::py
