/*
 * Checks the enumeration tables of the vorak, uvo, data_handler and ble namespaces against
 * hand-written expectations. A parameterised sweep feeds every byte from 0 to 255 through
 * from_value for each enumeration. For each one it compares the table's own name, its rows in
 * declared order, and the repr text or error text that each byte yields. Separate tests cover the
 * MotorState clamp, the bare-name log formatting, and the V1 and V2 register maps, whose addresses
 * are rebuilt from their layout and compared with table_of.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/types.h"
#include "data_handler/enums.h"
#include "proto/uvo/enums.h"
#include "proto/vorak/enums.h"

namespace qz {
namespace {

using Rows = std::vector<std::pair<std::string, int>>;

// What from_value says about one byte: the repr text of its row, or the error text.
using Probe = std::function<std::string(std::uint8_t)>;

// Returns a type-erased checker, so one SweepCase can hold the probe of any enumeration. A byte
// that converts must also convert back to the same value, so a row whose value differs from its
// byte fails inside the probe and not only through the text.
template <Enumeration E>
Probe probe() {
  return [](std::uint8_t v) -> std::string {
    auto r = from_value<E>(v);
    // The prefix keeps a refused byte's string distinct from any row's repr text in the
    // comparison.
    if (!r) return "error: " + r.error().message;
    EXPECT_EQ(to_underlying(*r), v);
    return repr_text(*r);
  };
}

// One enumeration's expectations. name is compared with the table's own name and also builds both
// the repr and the error text. table and probe are bound by sweep, so the case needs no template
// parameter.
struct SweepCase {
  const char* name;
  EnumTable table;
  Probe probe;
  Rows rows;  // in declaration order
};

class ByteSweep : public ::testing::TestWithParam<SweepCase> {};

// Every byte either names exactly its listed row or is refused with the class's own text.
TEST_P(ByteSweep, EveryByteNamesItsRowOrIsRefused) {
  // The table's rows must match the listed rows in order, not just as a set, so a reordered or
  // renumbered row fails here before the byte loop runs.
  const SweepCase& c = GetParam();
  EXPECT_STREQ(c.table.name, c.name);
  Rows declared;
  for (const EnumRow& r : c.table.rows) declared.emplace_back(r.name, r.value);
  EXPECT_EQ(declared, c.rows);
  // v is an int so the loop can reach 255 and stop; a uint8_t counter would wrap to 0 and never
  // end.
  for (int v = 0; v < 256; ++v) {
    // Rows are searched by value, and a byte listed by no row expects the error. For example,
    // SkuType byte 0 expects "error: Invalid value for enum SkuType" and byte 3 expects
    // "SkuType.SmallRight".
    auto row = std::find_if(c.rows.begin(), c.rows.end(), [&](const auto& r) { return r.second == v; });
    std::string expected = row == c.rows.end() ? std::string("error: Invalid value for enum ") + c.name
                                               : std::string(c.name) + "." + row->first;
    // The streamed value names the failing byte, since all 256 checks report from this one line.
    EXPECT_EQ(c.probe(static_cast<std::uint8_t>(v)), expected) << "value " << v;
  }
}

// Binds an enumeration type to its name and rows, so the list below can mix enumerations from
// different namespaces in one Values call.
template <Enumeration E>
SweepCase sweep(const char* name, Rows rows) {
  return {name, table_of<E>(), probe<E>(), std::move(rows)};
}

// Each case becomes a test named by its name field, so names must stay unique and valid as
// identifiers. Gaps are covered by the sweep: VorakError jumps from 7 to 11, so bytes 8 to 10 must
// be refused. SkuType, ForceLevel, FingerId, ActionSequenceId and ActionCmd start at 1, so byte 0
// must be refused for each of them.
INSTANTIATE_TEST_SUITE_P(
    AllEnumerations, ByteSweep,
    ::testing::Values(
        sweep<vorak::Baudrate>("Baudrate",
                               {{"Baud115200", 0}, {"Baud57600", 1}, {"Baud19200", 2}, {"Baud460800", 3}}),
        sweep<vorak::BaudrateCAN>("BaudrateCAN", {{"Baud100Kbps", 0},
                                                  {"Baud125Kbps", 1},
                                                  {"Baud200Kbps", 2},
                                                  {"Baud250Kbps", 3},
                                                  {"Baud400Kbps", 4},
                                                  {"Baud500Kbps", 5},
                                                  {"Baud800Kbps", 6},
                                                  {"Baud1Mbps", 7},
                                                  {"Baud2Mbps", 8},
                                                  {"Baud4Mbps", 9},
                                                  {"Baud5Mbps", 10}}),
        sweep<vorak::VorakError>("VorakError", {{"None", 0},
                                                {"Unknown", 1},
                                                {"InvalidParams", 2},
                                                {"InvalidData", 3},
                                                {"ParseFailed", 4},
                                                {"AllocFailed", 5},
                                                {"ReadFailed", 6},
                                                {"OperationFailed", 7},
                                                {"SystemIsBusy", 11}}),
        sweep<vorak::VorakFirmwareType>(
            "VorakFirmwareType", {{"RS485Protobuf", 0}, {"V1Standard", 1}, {"V1Touch", 2}, {"V2Standard", 3}}),
        sweep<vorak::SkuType>("SkuType",
                              {{"MediumRight", 1}, {"MediumLeft", 2}, {"SmallRight", 3}, {"SmallLeft", 4}}),
        sweep<vorak::ForceLevel>("ForceLevel", {{"Small", 1}, {"Normal", 2}, {"Full", 3}}),
        sweep<vorak::FingerId>(
            "FingerId",
            {{"Thumb", 1}, {"ThumbAux", 2}, {"Index", 3}, {"Middle", 4}, {"Ring", 5}, {"Pinky", 6}}),
        sweep<vorak::FingerUnitMode>("FingerUnitMode", {{"Normalized", 0}, {"Physical", 1}}),
        sweep<vorak::MotorState>("MotorState", {{"Idle", 0}, {"Running", 1}, {"Stall", 2}, {"Turbo", 3}}),
        sweep<vorak::LedMode>("LedMode", {{"None", 0},
                                          {"Shutdown", 1},
                                          {"Keep", 2},
                                          {"Blink", 3},
                                          {"OneShot", 4},
                                          {"Blink0_5Hz", 5},
                                          {"Blink2Hz", 6}}),
        sweep<vorak::LedColor>(
            "LedColor",
            {{"Unchanged", 0}, {"R", 1}, {"G", 2}, {"RG", 3}, {"B", 4}, {"RB", 5}, {"GB", 6}, {"RGB", 7}}),
        sweep<vorak::PressState>("PressState", {{"None", 0}, {"Down", 1}, {"Up", 2}}),
        sweep<vorak::ActionSequenceId>("ActionSequenceId", {{"DefaultGestureOpen", 1},
                                                            {"DefaultGestureFist", 2},
                                                            {"DefaultGesturePinchTwo", 3},
                                                            {"DefaultGesturePinchThree", 4},
                                                            {"DefaultGesturePinchSide", 5},
                                                            {"DefaultGesturePoint", 6},
                                                            {"CustomGesture1", 10},
                                                            {"CustomGesture2", 11},
                                                            {"CustomGesture3", 12},
                                                            {"CustomGesture4", 13},
                                                            {"CustomGesture5", 14},
                                                            {"CustomGesture6", 15}}),
        sweep<vorak::ActionCmd>("ActionCmd", {{"SetStart", 1},
                                              {"SetFinish", 2},
                                              {"ReadStart", 3},
                                              {"ReadFinish", 4},
                                              {"Save", 5},
                                              {"Run", 6}}),
        sweep<vorak::ActionStatus>("ActionStatus", {{"Idle", 0}, {"Running", 1}, {"Completed", 2}, {"Error", 3}}),
        sweep<vorak::DfuState>("DfuState", {{"Idle", 0},
                                            {"Starting", 1},
                                            {"Started", 2},
                                            {"Transfer", 3},
                                            {"Completed", 4},
                                            {"Aborted", 5}}),
        sweep<uvo::SamplingRate>("SamplingRate", {{"SAMPLING_RATE_NONE", 0},
                                                  {"SAMPLING_RATE_OFF", 1},
                                                  {"SAMPLING_RATE_25", 2},
                                                  {"SAMPLING_RATE_50", 3},
                                                  {"SAMPLING_RATE_100", 4},
                                                  {"SAMPLING_RATE_200", 5}}),
        sweep<uvo::AfeSampleRate>("AfeSampleRate", {{"AFE_SR_INVALID", 0},
                                                    {"AFE_SR_OFF", 1},
                                                    {"AFE_SR_125", 2},
                                                    {"AFE_SR_250", 3},
                                                    {"AFE_SR_500", 4},
                                                    {"AFE_SR_1000", 5},
                                                    {"AFE_SR_2000", 6}}),
        sweep<uvo::UvoImuSampleRate>("UvoImuSampleRate", {{"IMU_SR_UNUSED", 0},
                                                          {"IMU_SR_OFF", 1},
                                                          {"IMU_SR_25", 2},
                                                          {"IMU_SR_50", 3},
                                                          {"IMU_SR_100", 4},
                                                          {"IMU_SR_400", 5}}),
        sweep<uvo::MagSampleRate>("MagSampleRate", {{"MAG_SR_UNUSED", 0},
                                                    {"MAG_SR_OFF", 1},
                                                    {"MAG_SR_10", 2},
                                                    {"MAG_SR_20", 3},
                                                    {"MAG_SR_50", 4},
                                                    {"MAG_SR_100", 5}}),
        sweep<uvo::CtrlBoxPort>("CtrlBoxPort", {{"PORT_NONE", 0},
                                                {"PORT_A", 1},
                                                {"PORT_B", 2},
                                                {"PORT_C", 3},
                                                {"PORT_D", 4},
                                                {"PORT_E", 5},
                                                {"PORT_F", 6}}),
        sweep<data_handler::NoiseTypes>("NoiseTypes", {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}}),
        sweep<data_handler::DownsamplingOperations>("DownsamplingOperations", {{"Mean", 0},
                                                                               {"Median", 1},
                                                                               {"Max", 2},
                                                                               {"Min", 3},
                                                                               {"Sum", 4},
                                                                               {"First", 5},
                                                                               {"Last", 6},
                                                                               {"Extremes", 7}}),
        sweep<ble::CentralAdapterState>("CentralAdapterState", {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}}),
        sweep<ble::ConnectionState>(
            "ConnectionState",
            {{"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}})),
    [](const auto& i) { return std::string(i.param.name); });

// motor_state_from_u8 maps 0, 1 and 2 to their own rows and every byte from 3 to 255 to Turbo. The
// chained conditional spells out that expectation byte by byte.
TEST(MotorStateFromU8, ClampsEveryByteAboveStallToTurbo) {
  for (int v = 0; v < 256; ++v) {
    const vorak::MotorState expected = v == 0   ? vorak::MotorState::Idle
                                       : v == 1 ? vorak::MotorState::Running
                                       : v == 2 ? vorak::MotorState::Stall
                                                : vorak::MotorState::Turbo;
    EXPECT_EQ(vorak::motor_state_from_u8(static_cast<std::uint8_t>(v)), expected) << "value " << v;
  }
  // The enumeration's own conversion still refuses what the clamp accepts.
  EXPECT_FALSE(from_value<vorak::MotorState>(4));
}

// Formatting through fmt gives only the row name, for both {} and {:?}. repr_text, by contrast,
// prefixes the class name, as in "RegisterAddressV2.FingerMaxCurrentRead".
TEST(EnumLogText, IsTheBareRowName) {
  EXPECT_EQ(fmt::format("{} {:?} {}", vorak::LedMode::Blink0_5Hz, vorak::FingerId::ThumbAux,
                        vorak::RegisterAddressV1::GetTouchRawDataPinky),
            "Blink0_5Hz ThumbAux GetTouchRawDataPinky");
}

// ---- register maps ----

template <Enumeration E>
std::optional<int> address_of(std::string_view row) {
  // Linear scan by name over the table. The first row with that name wins, and an absent name
  // gives nullopt, which the V2 test uses to show that a row is missing.
  for (const EnumRow& r : table_of<E>().rows)
    if (row == r.name) return r.value;
  return std::nullopt;
}

// Checks the row count and that each address is strictly greater than the one before it, which
// also rules out two rows sharing an address. The streamed names point at the first pair out of
// order.
template <Enumeration E>
void expect_ascending(std::size_t count) {
  const auto rows = table_of<E>().rows;
  EXPECT_EQ(rows.size(), count);
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_LT(rows[i - 1].value, rows[i].value) << rows[i - 1].name << " before " << rows[i].name;
}

// A row added or removed changes these counts even when the ascending order still holds.
TEST(RegisterMap, RowCountsAndStrictlyAscendingAddresses) {
  expect_ascending<vorak::RegisterAddressV1>(112);
  expect_ascending<vorak::RegisterAddressV2>(52);
  EXPECT_EQ(repr_text(vorak::RegisterAddressV1::GetPinkyMutualProximity1),
            "RegisterAddressV1.GetPinkyMutualProximity1");
  EXPECT_EQ(repr_text(vorak::RegisterAddressV2::FingerMaxCurrentRead), "RegisterAddressV2.FingerMaxCurrentRead");
}

// Every 16-bit value finds its row (or none) by the value itself: inside the range, in a gap between
// rows, and on both sides of it.
TEST(RegisterMap, EveryWordFindsItsRowOrNone) {
  // This sweep relies on the rows ascending. next points at the first row not yet met, so a word
  // is a row value exactly when it equals rows[next].value. In that case row_index must return
  // next; otherwise it must return -1.
  const auto rows = table_of<vorak::RegisterAddressV1>().rows;
  std::size_t next = 0;
  // word is 32-bit so the loop can end after 0xFFFF; a 16-bit counter would wrap to 0 and loop
  // forever.
  for (std::uint32_t word = 0; word <= 0xFFFF; ++word) {
    const bool is_row_value = next < rows.size() && rows[next].value == word;
    // ASSERT stops at the first mismatch, so a broken lookup reports one word instead of
    // thousands.
    ASSERT_EQ(row_index<vorak::RegisterAddressV1>(std::uint16_t(word)), is_row_value ? int(next) : -1) << word;
    if (is_row_value) ++next;
  }
  // Every row was met during the sweep, which also proves that each row value fits in 16 bits.
  EXPECT_EQ(next, rows.size());
  EXPECT_EQ(row_name(static_cast<vorak::RegisterAddressV1>(1024)), "?");  // a value native code should never make
  EXPECT_EQ(row_name(vorak::RegisterAddressV2::GetSn), "GetSn");
}

TEST(RegisterMap, V1RowsBelowTheTouchBlock) {
  const Rows expected = {
      {"EnterOta", 900},          {"SkuType", 901},           {"SetFactoryKey", 910},
      {"SetSn", 920},             {"StallDuration", 936},     {"PwmSmall", 942},
      {"PwmNormal", 948},         {"PwmFull", 954},           {"StallCurrentSmall", 960},
      {"StallCurrentNormal", 966}, {"StallCurrentFull", 972}, {"SlaveId", 1000},
      {"Baudrate", 1001},         {"Force", 1002},            {"SetReboot", 1009},
      {"Position", 1010},         {"Speed", 1016},            {"Led", 1022},
      {"Current", 1023},          {"Turbo", 1030},            {"TurboInterval", 1031},
      {"TurboDuration", 1032},    {"AutoCalibration", 1033},  {"ManualCalibration", 1034},
      {"ActionCmd", 1098},        {"ActionNum", 1099},        {"ActionData", 1100},
      {"GetNowPosition", 2000},   {"GetNowSpeed", 2006},      {"GetNowCurrent", 2012},
      {"GetMotorState", 2018},    {"GetVoltage", 2024},       {"GetButtonStatus", 2025},
      {"GetFwVersion", 3000},     {"GetSn", 3010}};
  // Only addresses below 4000 are kept, which leaves out the touch block and the touch control
  // rows tested below. The comparison is in table order, so it also checks where these rows sit.
  Rows actual;
  for (const EnumRow& r : table_of<vorak::RegisterAddressV1>().rows)
    if (r.value < 4000) actual.emplace_back(r.name, r.value);
  EXPECT_EQ(actual, expected);
}

// The fingertip block is laid out sensor after sensor without gaps: per sensing area a normal
// force, a tangential force and a direction word, then two-word proximity values, then a status.
TEST(RegisterMap, V1TouchBlockFollowsTheSensorLayout) {
  // areas counts sensing areas, each taking three one-word registers. self_proximity counts
  // two-word proximity values. mutual names an optional two-word register.
  struct Sensor {
    const char* finger;
    int areas;
    int self_proximity;
    const char* mutual;  // nullptr: none
  };
  const Sensor sensors[] = {{"Thumb", 2, 1, nullptr},
                            {"Index", 3, 2, "GetIndexMutualProximity"},
                            {"Middle", 3, 2, "GetMiddleMutualProximity"},
                            {"Ring", 3, 2, "GetRingMutualProximity"},
                            {"Pinky", 2, 1, "GetPinkyMutualProximity1"}};
  Rows expected;
  // A running counter generates the addresses from 4000. For Thumb this gives six force words at
  // 4000..4005, one self proximity value at 4006 (two words), no mutual register and status at
  // 4008, so Index starts at 4009.
  int addr = 4000;
  for (const Sensor& s : sensors) {
    const std::string f = s.finger;
    for (int k = 1; k <= s.areas; ++k)
      for (const char* kind : {"NormalForce", "TangentialForce", "TangentialDirection"})
        expected.emplace_back("Get" + f + kind + std::to_string(k), addr++);
    // Each row is appended at addr first; the increment then advances addr by two for the next
    // proximity value.
    for (int k = 1; k <= s.self_proximity; ++k, addr += 2)
      expected.emplace_back("Get" + f + "SelfProximity" + std::to_string(k), addr);
    // The comma operator appends the mutual row first, then skips its two words.
    if (s.mutual) expected.emplace_back(s.mutual, addr), addr += 2;
    expected.emplace_back("Get" + f + "Status", addr++);
  }
  EXPECT_EQ(addr, 4068);  // the 69 registers that one touch-status read covers

  // The rows from 4000 up to 4100 must equal the generated list exactly, so an extra row in that
  // range, or a gap, fails.
  Rows actual;
  for (const EnumRow& r : table_of<vorak::RegisterAddressV1>().rows)
    if (r.value >= 4000 && r.value < 4100) actual.emplace_back(r.name, r.value);
  EXPECT_EQ(actual, expected);
}

TEST(RegisterMap, V1TouchControlRowsFivePerKindInSensorOrder) {
  const char* fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
  // Reset, calibration and enable rows each take five consecutive addresses in finger order; for
  // example, Middle (i = 2) gives 4102, 4107 and 4112. The raw data rows step by 22 instead: 4300,
  // 4322, 4344, 4366 and 4388.
  for (int i = 0; i < 5; ++i) {
    const std::string f = fingers[i];
    EXPECT_EQ(address_of<vorak::RegisterAddressV1>("Set" + f + "Reset"), 4100 + i);
    EXPECT_EQ(address_of<vorak::RegisterAddressV1>("Set" + f + "Calibration"), 4105 + i);
    EXPECT_EQ(address_of<vorak::RegisterAddressV1>("SetTouchEnabled" + f), 4110 + i);
    EXPECT_EQ(address_of<vorak::RegisterAddressV1>("GetTouchRawData" + f), 4300 + 22 * i);
  }
  EXPECT_EQ(address_of<vorak::RegisterAddressV1>("GetTouchFwVersion"), 4200);
}

TEST(RegisterMap, V2Rows) {
  const Rows expected = {
      {"EnterOta", 900},
      {"SkuType", 901},
      {"ResetGesture", 902},
      {"ResetSettings", 903},
      {"SetFactoryKey", 910},
      {"SetSn", 920},
      {"ThumbFlexCurrent", 930},
      {"ThumbAuxCurrent", 931},
      {"IndexCurrent", 932},
      {"MiddleCurrent", 933},
      {"RingCurrent", 934},
      {"PinkyCurrent", 935},
      {"ThumbAuxLockCurrent", 936},
      {"UnitMode", 937},
      {"FingerMinPosition", 938},
      {"FingerMaxPosition", 940},
      {"FingerMaxSpeed", 942},
      {"FingerMaxCurrent", 944},
      {"FingerMinPositionRead", 946},
      {"FingerMaxPositionRead", 952},
      {"FingerMaxSpeedRead", 958},
      {"FingerMaxCurrentRead", 964},
      {"SlaveId", 1000},
      {"Baudrate", 1001},
      {"BaudrateCAN", 1002},
      {"SetReboot", 1009},
      {"PositionAndTime", 1010},
      {"PositionAndSpeed", 1022},
      {"Speed", 1034},
      {"Current", 1040},
      {"Pwm", 1046},
      {"PositionAndTimeSingle", 1052},
      {"PositionAndSpeedSingle", 1055},
      {"SpeedSingle", 1058},
      {"CurrentSingle", 1060},
      {"PwmSingle", 1062},
      {"Led", 1064},
      {"Turbo", 1065},
      {"TurboInterval", 1066},
      {"AutoCalibration", 1068},
      {"ManualCalibration", 1069},
      {"PositionByPercent", 1070},
      {"ActionCmd", 1098},
      {"ActionNum", 1099},
      {"ActionData", 1100},
      {"GetNowPosition", 2000},
      {"GetNowSpeed", 2006},
      {"GetNowCurrent", 2012},
      {"GetMotorState", 2018},
      {"GetButtonStatus", 2025},
      {"GetFwVersion", 3000},
      {"GetSn", 3010}};
  Rows actual;
  // V2 is compared whole, names and addresses in table order, with no address filter.
  for (const EnumRow& r : table_of<vorak::RegisterAddressV2>().rows) actual.emplace_back(r.name, r.value);
  EXPECT_EQ(actual, expected);
  // GetVoltage is at 2024 in V1 but absent here: V2 goes straight from GetMotorState at 2018 to
  // GetButtonStatus at 2025.
  EXPECT_FALSE(address_of<vorak::RegisterAddressV2>("GetVoltage"));
}

}  // namespace
}  // namespace qz
