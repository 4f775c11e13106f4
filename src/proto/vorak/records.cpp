/*
 * Formats each hand record as readable text and answers three questions about a motor status.
 * Single-line records use fmt's doubled braces for literal ones. Multi-line records put each field
 * after kLine and end with kClose. List fields go through list_text, which renders each element
 * with append_value according to its type. The MotorStatusData checks compare list contents
 * against fixed expectations, element by element.
 */
#include "proto/vorak/records.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qz::vorak {
namespace {

// Multi-line texts: each field line starts with ten spaces, a tab and a space; the closing brace
// stands alone after six spaces.
constexpr std::string_view kLine = "\n          \t ";
constexpr std::string_view kClose = "\n      }";

// Chosen at compile time. Enumerations are tested before integers, so they print their row_name
// rather than a number. Any other type must provide its own description().
template <class T>
void append_value(std::string& out, const T& v) {
  if constexpr (Enumeration<T>)
    out += row_name(v);
  else if constexpr (std::is_integral_v<T>)
    fmt::format_to(std::back_inserter(out), "{}", +v);  // + keeps 8-bit values numeric
  else
    out += v.description();
}

// "[a, b]"; "[]" when empty.
template <class T>
std::string list_text(const std::vector<T>& items) {
  // For example, {1, 2} gives "[1, 2]". The separator goes before every element except the first,
  // so there is no trailing comma.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_value(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string DeviceInfo::description() const {
  return fmt::format("DeviceInfo {{ sku_type: {}, serial_number: {}, firmware_version: {} }}", sku_type,
                     serial_number, firmware_version);
}

std::string SerialPortCfg::description() const {
  return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", slave_id, baudrate);
}

// Requires exactly six currents and six states. Five zero currents give false even when every
// state is Idle, and positions and speeds are not consulted.
bool MotorStatusData::is_idle() const {
  return currents.size() == 6 && states.size() == 6 &&
         std::all_of(currents.begin(), currents.end(), [](std::int8_t c) { return c == 0; }) &&
         std::all_of(states.begin(), states.end(), [](MotorState s) { return s == MotorState::Idle; });
}

bool MotorStatusData::is_opened() const {
  // A list shorter than six is checked only as far as it goes, so an empty positions list counts
  // as opened.
  const std::size_t n = std::min<std::size_t>(positions.size(), 6);
  return std::all_of(positions.begin(), positions.begin() + n, [](std::uint8_t p) { return p == 0; });
}

bool MotorStatusData::is_closed() const {
  // Thumb, thumb auxiliary, index, middle, ring, pinky.
  static constexpr std::array<std::uint8_t, 6> kClosedAt = {55, 55, 99, 99, 99, 95};
  // Each position is compared with the threshold at the same index. For example, {55, 55, 99, 99,
  // 99, 94} fails at the last entry because 94 < 95. An empty list has nothing to fail and gives
  // true.
  const std::size_t n = std::min(positions.size(), kClosedAt.size());
  for (std::size_t i = 0; i < n; ++i)
    if (positions[i] < kClosedAt[i]) return false;
  return true;
}

std::string MotorStatusData::description() const {
  // Argument {0} is the line prefix and {1} the closing brace, both reused by index. Each list
  // field is pre-rendered by list_text.
  return fmt::format("MotorStatusData {{{0}positions: {2},{0}speeds: {3},{0}currents: {4},{0}states: {5},{1}",
                     kLine, kClose, list_text(positions), list_text(speeds), list_text(currents),
                     list_text(states));
}

std::string LedInfo::description() const {
  return fmt::format("LedInfo {{ color: {}, mode: {} }}", color, mode);
}

std::string ButtonPressEvent::description() const {
  return fmt::format("ButtonPressEvent {{ timestamp: {}, button_id: {}, press_state: {} }}", timestamp,
                     button_id, press_state);
}

std::string TurboConfig::description() const {
  return fmt::format("TurboConfig {{ interval: {}, duration: {} }}", interval, duration);
}

std::string TouchSensorStatus::description() const {
  // Every field is a plain number, printed in declaration order, three per line. The last line
  // holds only the status.
  return fmt::format(
      "TouchSensorStatus {{{0}normal_force1: {2}, normal_force2: {3}, normal_force3: {4},"
      "{0}tangential_force1: {5}, tangential_force2: {6}, tangential_force3: {7},"
      "{0}tangential_direction1: {8}, tangential_direction2: {9}, tangential_direction3: {10},"
      "{0}self_proximity1: {11}, self_proximity2: {12}, mutual_proximity: {13},"
      "{0}status: {14}{1}",
      kLine, kClose, normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2,
      tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1,
      self_proximity2, mutual_proximity, status);
}

std::string TouchRawData::description() const {
  return fmt::format("TouchRawData {{{0}thumb: {2},{0}index: {3},{0}middle: {4},{0}ring: {5},{0}pinky: {6},{1}",
                     kLine, kClose, list_text(thumb), list_text(index), list_text(middle), list_text(ring),
                     list_text(pinky));
}

std::string ActionSequenceItem::description() const {
  return fmt::format(
      "ActionSequenceItem {{{0}index: {2},{0}duration: {3},{0}positions: {4},{0}speeds: {5},{0}strengths: {6}{1}",
      kLine, kClose, index, duration, list_text(positions), list_text(speeds), list_text(strengths));
}

// Each item's own multi-line text goes into the list as it is, without re-indenting.
std::string ActionSequence::description() const {
  // Each item's description already contains its own line breaks, so the data list spans several
  // lines.
  return fmt::format("ActionSequence {{{0}action_id: {2},{0}data: {3}{1}", kLine, kClose, action_id,
                     list_text(data));
}

}  // namespace qz::vorak
