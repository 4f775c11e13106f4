// LogLevel: a value set offered to Python code; it has no influence on logging.
#pragma once

#include <cstdint>

#include "utils/enum_def.h"

namespace qz {

#define QZ_LOG_LEVEL_ROWS(X) X(Error, 0) X(Warn, 1) X(Info, 2) X(Debug, 3) X(Trace, 4)
QZ_DEFINE_ENUM(LogLevel, std::uint8_t, QZ_LOG_LEVEL_ROWS)
#undef QZ_LOG_LEVEL_ROWS

}  // namespace qz
