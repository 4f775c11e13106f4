// The filter-setting classes of the root module.
#pragma once

#include "data_handler/filters.h"
#include "python/binder/class.h"

namespace qz::py {

QZ_DECLARE_PY_CLASS(data_handler::LowPassFilter);
QZ_DECLARE_PY_CLASS(data_handler::HighPassFilter);
QZ_DECLARE_PY_CLASS(data_handler::BandPassFilter);
QZ_DECLARE_PY_CLASS(data_handler::BandStopFilter);

}  // namespace qz::py
