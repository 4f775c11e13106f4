/*
 * Builds the debug line of BLEDeviceInfo, with each of its five fields passed through
 * quoted_debug_text; the doubled braces print literal braces in fmt.
 */
#include "ble/types.h"

#include <fmt/format.h>

#include "utils/debug_text.h"

namespace qz::ble {

std::string BLEDeviceInfo::debug_text() const {
  return fmt::format("BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
                     quoted_debug_text(manufacturer), quoted_debug_text(model), quoted_debug_text(serial),
                     quoted_debug_text(hardware), quoted_debug_text(firmware));
}

}  // namespace qz::ble
