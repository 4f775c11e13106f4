// The Python side of a firmware update's reports: each callable gets its reports in the order they
// were made, on a caller thread (callback/lane.h) and never on the update's own path. A callable that
// raises (or is no callable at all) costs one Error record per report; the update goes on.
#pragma once

#include <cstdint>
#include <string>

#include "python/py.h"
#include "vorak/device.h"

namespace qz::py {

// dfu_state_cb(slave_id, state value) for every state change of the update of `slave` on `port`.
vorak::DfuStateCallback dfu_state_callback(Ref callable, std::uint8_t slave, const std::string& port);
// dfu_progress_cb(slave_id, fraction) for every progress step; the fraction is the single-precision
// value widened.
vorak::DfuProgressCallback dfu_progress_callback(Ref callable, std::uint8_t slave, const std::string& port);

}  // namespace qz::py
