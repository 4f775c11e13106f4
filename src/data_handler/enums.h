// Signal-processing choices offered to Python code; nothing in the library acts on them.
#pragma once

#include <cstdint>

#include "utils/enum_def.h"

namespace qz::data_handler {

#define QZ_ROWS_(X) X(FIFTY, 0) X(SIXTY, 1) X(FIFTY_AND_SIXTY, 2)
QZ_DEFINE_ENUM(NoiseTypes, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) \
  X(Mean, 0) X(Median, 1) X(Max, 2) X(Min, 3) X(Sum, 4) X(First, 5) X(Last, 6) X(Extremes, 7)
QZ_DEFINE_ENUM(DownsamplingOperations, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

}  // namespace qz::data_handler
