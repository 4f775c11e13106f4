#include <gtest/gtest.h>

#include <cstdlib>

#include "utils/panic.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

// The text of the Panic a gate throws, or "" when it passes.
template <class F>
std::string refusal(F gate) {
  try {
    gate();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

struct GateCase {
  VorakFirmwareType type;
  bool v1, v2, v1_touch;
  const char* modbus_refusal;
  const char* v1_refusal;
  const char* v2_refusal;
};

class Gates : public ::testing::TestWithParam<GateCase> {
 protected:
  void TearDown() override { HandConfig::store(VorakFirmwareType::V1Touch); }
};

TEST_P(Gates, AnswerForTheStoredType) {
  const GateCase& c = GetParam();
  HandConfig::store(c.type);
  EXPECT_EQ(HandConfig::is_modbus_v1(), c.v1);
  EXPECT_EQ(HandConfig::is_modbus_v2(), c.v2);
  EXPECT_EQ(HandConfig::is_modbus_v1_touch(), c.v1_touch);
  EXPECT_EQ(refusal(&HandConfig::assert_modbus), c.modbus_refusal);
  EXPECT_EQ(refusal(&HandConfig::assert_modbus_v1), c.v1_refusal);
  EXPECT_EQ(refusal(&HandConfig::assert_modbus_v2), c.v2_refusal);
  // A refusal leaves the configuration usable.
  EXPECT_EQ(HandConfig::read().fw_type, c.type);
}

constexpr const char* kNoModbus = "assertion failed: Self::is_modbus()";
constexpr const char* kNoV1 = "assertion failed: Self::is_modbus_v1()";
constexpr const char* kNoV2 = "assertion failed: Self::is_modbus_v2()";

INSTANTIATE_TEST_SUITE_P(
    HandConfig, Gates,
    ::testing::Values(GateCase{VorakFirmwareType::RS485Protobuf, false, false, false, kNoModbus, kNoV1, kNoV2},
                      GateCase{VorakFirmwareType::V1Standard, true, false, false, "", "", kNoV2},
                      GateCase{VorakFirmwareType::V1Touch, true, false, true, "", "", kNoV2},
                      GateCase{VorakFirmwareType::V2Standard, false, true, false, "", kNoV1, ""}),
    [](const auto& i) { return std::string(row_name(i.param.type)); });

// The process-wide configuration, before anything stores a type: read in a process of its own, since
// the tests here store types.
TEST(HandConfigDeathTest, ProcessStartsAsV1Touch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this test alone, from a fresh start
  EXPECT_EXIT(std::_Exit(HandConfig::read().fw_type == VorakFirmwareType::V1Touch ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz::vorak
