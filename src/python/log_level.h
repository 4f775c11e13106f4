// LogLevel's Python class has rows only: no constructor, no int_value. Every file that hands a
// LogLevel to Python includes this, so that all of them build the same class.
#pragma once

#include "python/binder/enum_class.h"
#include "utils/logging.h"

namespace qz::py {

template <>
inline constexpr bool kEnumConstructible<LogLevel> = false;

}  // namespace qz::py
