// The hand's read-only records. The hand core fills them from register contents; `description`
// gives the text that Python reads from their `description` property and `desc` method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/vorak/enums.h"

namespace qz::vorak {

struct DeviceInfo {
  SkuType sku_type = SkuType::MediumRight;
  std::string serial_number;
  std::string firmware_version;

  std::string description() const;
};

struct SerialPortCfg {
  std::uint8_t slave_id = 0;
  Baudrate baudrate = Baudrate::Baud115200;

  std::string description() const;
};

// One entry per finger motor in FingerId order when filled by the hand; the lists are independent
// and may have any length.
struct MotorStatusData {
  std::vector<std::uint8_t> positions;
  std::vector<std::int8_t> speeds;
  std::vector<std::int8_t> currents;
  std::vector<MotorState> states;

  // Six zero currents and six Idle states.
  bool is_idle() const;
  // Every one of the first six positions is 0.
  bool is_opened() const;
  // Every one of the first six positions has reached its finger's closed threshold.
  bool is_closed() const;
  std::string description() const;
};

struct LedInfo {
  LedColor color = LedColor::Unchanged;
  LedMode mode = LedMode::None;

  std::string description() const;
};

struct ButtonPressEvent {
  std::int32_t timestamp = 0;
  std::int32_t button_id = 0;
  PressState press_state = PressState::None;

  std::string description() const;
};

struct TurboConfig {
  std::uint16_t interval = 0;
  std::uint16_t duration = 0;

  std::string description() const;
};

// One fingertip sensor. Sensors with fewer sensing areas or proximity channels leave the rest 0.
struct TouchSensorStatus {
  std::uint16_t normal_force1 = 0;
  std::uint16_t normal_force2 = 0;
  std::uint16_t normal_force3 = 0;
  std::uint16_t tangential_force1 = 0;
  std::uint16_t tangential_force2 = 0;
  std::uint16_t tangential_force3 = 0;
  std::uint16_t tangential_direction1 = 0;
  std::uint16_t tangential_direction2 = 0;
  std::uint16_t tangential_direction3 = 0;
  std::uint32_t self_proximity1 = 0;
  std::uint32_t self_proximity2 = 0;
  std::uint32_t mutual_proximity = 0;
  std::uint16_t status = 0;  // 0 normal, 1 abnormal; other values are neither

  bool is_normal() const { return status == 0; }
  bool is_abnormal() const { return status == 1; }
  std::string description() const;
};

struct TouchRawData {
  std::vector<std::uint32_t> thumb;
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> middle;
  std::vector<std::uint32_t> ring;
  std::vector<std::uint32_t> pinky;

  std::string description() const;
};

// One row of a stored gesture; on the wire 20 words: index, duration, then six of each list.
struct ActionSequenceItem {
  std::uint8_t index = 0;
  std::uint16_t duration = 0;
  std::vector<std::uint16_t> positions;
  std::vector<std::int16_t> speeds;
  std::vector<std::int16_t> strengths;

  std::string description() const;
};

struct ActionSequence {
  ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
  std::vector<ActionSequenceItem> data;

  std::string description() const;
};

}  // namespace qz::vorak
