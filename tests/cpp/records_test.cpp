/*
 * Golden-text tests for each record type's description() and for the flags computed from motor and
 * touch-sensor data. Each case builds its value inside a lambda, so the value is constructed when
 * the test runs. The test compares the rendered string exactly, including the ten spaces plus a
 * tab before each field of a multi-line record and the six spaces before its closing brace. A
 * second table probes is_idle, is_opened and is_closed at their count and position limits, and a
 * loop checks the two touch-sensor status predicates.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/vorak/records.h"

namespace qz::vorak {
namespace {

// One golden case: the name becomes the test's suffix, and the string from text() must equal
// expected byte for byte.
struct TextCase {
  const char* name;
  std::function<std::string()> text;
  const char* expected;
};

class RecordText : public ::testing::TestWithParam<TextCase> {};

// text() returns std::string, so EXPECT_EQ against the const char* compares contents, not
// pointers.
TEST_P(RecordText, MatchesGolden) { EXPECT_EQ(GetParam().text(), GetParam().expected); }

// kItemA carries 65535, 32767 and -32768, so a rendering through a narrower or differently signed
// type would show up in ITEM_A_TEXT. kItemB has only empty lists.
const ActionSequenceItem kItemA{1, 1000, {10, 65535}, {-1, 32767}, {-32768}};
const ActionSequenceItem kItemB{2, 0, {}, {}, {}};

// The expected item texts are macros rather than constants so adjacent-literal concatenation can
// splice them into the nested ActionSequence case. Unlike MotorStatusData, this form has no comma
// after its last field.
#define ITEM_A_TEXT                                    \
  "ActionSequenceItem {\n"                             \
  "          \t index: 1,\n"                           \
  "          \t duration: 1000,\n"                     \
  "          \t positions: [10, 65535],\n"             \
  "          \t speeds: [-1, 32767],\n"                \
  "          \t strengths: [-32768]\n"                 \
  "      }"
#define ITEM_B_TEXT                                    \
  "ActionSequenceItem {\n"                             \
  "          \t index: 2,\n"                           \
  "          \t duration: 0,\n"                        \
  "          \t positions: [],\n"                      \
  "          \t speeds: [],\n"                         \
  "          \t strengths: []\n"                       \
  "      }"

// The device_info case shows quotes and a newline copied into the text unescaped. The button case
// spells the smallest 32-bit value as -2147483647 - 1 to stay an int expression. Each test is
// named after its case name, which must stay unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hand, RecordText,
    ::testing::Values(
        TextCase{"device_info_text_unchanged",
                 [] { return DeviceInfo{SkuType::SmallLeft, "SN 1\"2'", "V1.2\n3"}.description(); },
                 "DeviceInfo { sku_type: SmallLeft, serial_number: SN 1\"2', firmware_version: V1.2\n3 }"},
        TextCase{"serial_port_cfg",
                 [] { return SerialPortCfg{255, Baudrate::Baud460800}.description(); },
                 "SerialPortCfg { slave_id: 255, baudrate: Baud460800 }"},
        TextCase{"led_info", [] { return LedInfo{LedColor::RGB, LedMode::Blink2Hz}.description(); },
                 "LedInfo { color: RGB, mode: Blink2Hz }"},
        TextCase{"button_press_event_negative",
                 [] { return ButtonPressEvent{-2147483647 - 1, 7, PressState::Down}.description(); },
                 "ButtonPressEvent { timestamp: -2147483648, button_id: 7, press_state: Down }"},
        TextCase{"turbo_config", [] { return TurboConfig{65535, 0}.description(); },
                 "TurboConfig { interval: 65535, duration: 0 }"},
        TextCase{"motor_status",
                 [] {
                   using S = MotorState;
                   // The four lists have different lengths and are rendered independently. Every
                   // field, the last included, ends with a comma in the expected text.
                   return MotorStatusData{{0, 200}, {127, -128}, {0, -1}, {S::Idle, S::Running, S::Stall, S::Turbo}}
                       .description();
                 },
                 "MotorStatusData {\n"
                 "          \t positions: [0, 200],\n"
                 "          \t speeds: [127, -128],\n"
                 "          \t currents: [0, -1],\n"
                 "          \t states: [Idle, Running, Stall, Turbo],\n"
                 "      }"},
        TextCase{"motor_status_empty", [] { return MotorStatusData{}.description(); },
                 "MotorStatusData {\n"
                 "          \t positions: [],\n"
                 "          \t speeds: [],\n"
                 "          \t currents: [],\n"
                 "          \t states: [],\n"
                 "      }"},
        TextCase{"touch_sensor_status",
                 [] {
                   // The thirteen values fill the fields in the order the expected text prints
                   // them, three to a line. 70000 and 4294967295 come out whole, not cut to 16
                   // bits.
                   return TouchSensorStatus{1, 2, 3, 4, 5, 6, 7, 8, 65535, 0, 70000, 4294967295u, 1}.description();
                 },
                 "TouchSensorStatus {\n"
                 "          \t normal_force1: 1, normal_force2: 2, normal_force3: 3,\n"
                 "          \t tangential_force1: 4, tangential_force2: 5, tangential_force3: 6,\n"
                 "          \t tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 65535,\n"
                 "          \t self_proximity1: 0, self_proximity2: 70000, mutual_proximity: 4294967295,\n"
                 "          \t status: 1\n"
                 "      }"},
        TextCase{"touch_raw_data",
                 [] { return TouchRawData{{1, 16777215}, {}, {4294967295u}, {}, {0}}.description(); },
                 "TouchRawData {\n"
                 "          \t thumb: [1, 16777215],\n"
                 "          \t index: [],\n"
                 "          \t middle: [4294967295],\n"
                 "          \t ring: [],\n"
                 "          \t pinky: [0],\n"
                 "      }"},
        TextCase{"touch_raw_data_empty", [] { return TouchRawData{}.description(); },
                 "TouchRawData {\n"
                 "          \t thumb: [],\n"
                 "          \t index: [],\n"
                 "          \t middle: [],\n"
                 "          \t ring: [],\n"
                 "          \t pinky: [],\n"
                 "      }"},
        TextCase{"action_sequence_item", [] { return kItemA.description(); }, ITEM_A_TEXT},
        TextCase{"action_sequence_empty",
                 [] { return ActionSequence{ActionSequenceId::DefaultGesturePoint, {}}.description(); },
                 "ActionSequence {\n"
                 "          \t action_id: DefaultGesturePoint,\n"
                 "          \t data: []\n"
                 "      }"},
        // Items are embedded whole, not re-indented, joined by ", ".
        TextCase{"action_sequence_nested",
                 [] { return ActionSequence{ActionSequenceId::CustomGesture1, {kItemA, kItemB}}.description(); },
                 "ActionSequence {\n"
                 "          \t action_id: CustomGesture1,\n"
                 "          \t data: [" ITEM_A_TEXT ", " ITEM_B_TEXT "]\n"
                 "      }"}),
    [](const auto& i) { return std::string(i.param.name); });

struct MotorFlagsCase {
  const char* name;
  MotorStatusData data;
  bool idle, opened, closed;
};

class MotorFlags : public ::testing::TestWithParam<MotorFlagsCase> {};

TEST_P(MotorFlags, Computed) {
  const MotorFlagsCase& c = GetParam();
  EXPECT_EQ(c.data.is_idle(), c.idle);
  EXPECT_EQ(c.data.is_opened(), c.opened);
  EXPECT_EQ(c.data.is_closed(), c.closed);
}

using S = MotorState;
// Six Idle states: used together with six zero currents, this is the combination the is_idle case
// needs.
const std::vector<S> kIdle6(6, S::Idle);

// is_idle holds only with exactly six states, all Idle, and six zero currents; five or seven
// entries, one Running state or a current of -1 each clear it. is_closed needs the first six
// positions to reach 55, 55, 99, 99, 99, 95, and one short at thumb, aux, ring or pinky fails. Six
// zero positions give is_opened. A seventh position never counts, two positions give neither flag,
// and no data gives both.
INSTANTIATE_TEST_SUITE_P(
    Hand, MotorFlags,
    ::testing::Values(
        MotorFlagsCase{"empty", {}, false, true, true},
        MotorFlagsCase{"six_idle", {{0, 0, 0, 0, 0, 0}, {}, {0, 0, 0, 0, 0, 0}, kIdle6}, true, true, false},
        MotorFlagsCase{"five_states", {{}, {}, {0, 0, 0, 0, 0, 0}, std::vector<S>(5, S::Idle)}, false, true, true},
        MotorFlagsCase{"seven_of_each", {{}, {}, std::vector<std::int8_t>(7, 0), std::vector<S>(7, S::Idle)},
                       false, true, true},
        MotorFlagsCase{"one_current", {{}, {}, {0, 0, 0, 0, 0, -1}, kIdle6}, false, true, true},
        MotorFlagsCase{"one_running", {{}, {}, {0, 0, 0, 0, 0, 0}, {S::Idle, S::Idle, S::Running, S::Idle, S::Idle, S::Idle}},
                       false, true, true},
        MotorFlagsCase{"at_thresholds", {{55, 55, 99, 99, 99, 95}, {}, {}, {}}, false, false, true},
        MotorFlagsCase{"thumb_short", {{54, 55, 99, 99, 99, 95}, {}, {}, {}}, false, false, false},
        MotorFlagsCase{"aux_short", {{55, 54, 99, 99, 99, 95}, {}, {}, {}}, false, false, false},
        MotorFlagsCase{"ring_short", {{55, 55, 99, 99, 98, 95}, {}, {}, {}}, false, false, false},
        MotorFlagsCase{"pinky_short", {{55, 55, 99, 99, 99, 94}, {}, {}, {}}, false, false, false},
        MotorFlagsCase{"seventh_ignored_closed", {{255, 255, 255, 255, 255, 255, 0}, {}, {}, {}}, false, false, true},
        MotorFlagsCase{"seventh_ignored_open", {{0, 0, 0, 0, 0, 0, 9}, {}, {}, {}}, false, true, false},
        MotorFlagsCase{"two_positions", {{55, 54}, {}, {}, {}}, false, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

// Only status 0 is normal and only 1 is abnormal. 2 and 65535 are neither, so the two predicates
// are not negations of each other.
TEST(TouchSensorStatus, NormalAndAbnormalOnlyForZeroAndOne) {
  struct Case {
    std::uint16_t status;
    bool normal, abnormal;
  };
  for (const Case& c : {Case{0, true, false}, Case{1, false, true}, Case{2, false, false}, Case{65535, false, false}}) {
    TouchSensorStatus s;
    s.status = c.status;
    EXPECT_EQ(s.is_normal(), c.normal) << c.status;
    EXPECT_EQ(s.is_abnormal(), c.abnormal) << c.status;
  }
}

}  // namespace
}  // namespace qz::vorak
