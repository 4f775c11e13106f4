// The pure rules of the BLE central: manufacturer data, UUID texts, device-information texts.
#include <gtest/gtest.h>

#include "ble/lib.h"
#include "ble/uuid.h"

namespace qz::ble {
namespace {

using Data = std::map<std::uint16_t, std::vector<std::uint8_t>>;

// One advertisement case: the rule flags passed to read_manufacturer_data, the company-id map, and
// the expected battery, pairing and no-data results.
struct RuleCase {
  const char* name;
  bool tlvo, qualbe;
  Data data;
  int battery;
  bool pairing;
  bool none_found;
};

class ManufacturerRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ManufacturerRules, BatteryAndPairing) {
  const RuleCase& c = GetParam();
  const AdvertisedState s = read_manufacturer_data(c.tlvo, c.qualbe, c.data);
  EXPECT_EQ(s.battery_level, c.battery);
  EXPECT_EQ(s.is_in_pairing_mode, c.pairing);
  EXPECT_EQ(s.no_manufacturer_data, c.none_found);
}

// Under the qualbe rule, the seventh byte (40) is the expected battery and the eighth (1) the
// expected pairing flag. Under the tlvo rule, the first byte (9) is read instead.
const std::vector<std::uint8_t> kQualbe8 = {9, 9, 9, 9, 9, 9, 40, 1};

INSTANTIATE_TEST_SUITE_P(
    Advertisement, ManufacturerRules,
    ::testing::Values(RuleCase{"tlvo_two_bytes", true, false, {{0x555A, {0x55, 0x01}}}, 85, true, false},
                      RuleCase{"tlvo_one_byte", true, false, {{0x555A, {0x55}}}, 0, false, false},
                      RuleCase{"tlvo_pairing_byte_two", true, false, {{0x555A, {0x10, 0x02}}}, 16, false, false},
                      RuleCase{"qualbe_eight_bytes", false, true, {{0x555A, kQualbe8}}, 40, true, false},
                      RuleCase{"qualbe_seven_bytes", false, true, {{0x555A, {9, 9, 9, 9, 9, 9, 40}}}, 0, false, false},
                      RuleCase{"both_flags_tlvo_rule_first", true, true, {{0x555A, kQualbe8}}, 9, false, false},
                      RuleCase{"both_flags_one_byte", true, true, {{0x555A, {7}}}, 0, false, false},
                      RuleCase{"second_company_id", true, false, {{0x5A55, {0x33, 0x01}}}, 0x33, true, false},
                      RuleCase{"first_company_id_wins", true, false, {{0x5A55, {1, 1}}, {0x555A, {2, 0}}}, 2, false,
                               false},
                      RuleCase{"other_company_only", true, false, {{0x004C, {1, 1}}}, 0, false, true},
                      RuleCase{"empty_map", false, true, {}, 0, false, true}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

TEST(UuidText, FourFormsOneValue) {
  const std::string hyphenated = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
  // Lower case, upper case, braced, urn-prefixed and bare forms must all print as the same
  // lowercase hyphenated text.
  for (const char* text : {"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
                           "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}", "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
                           "0d740001d26f4dbb95e8a4f5c55c57a9"}) {
    auto u = parse_uuid(text);
    ASSERT_TRUE(u) << text << ": " << u.error().message;
    EXPECT_EQ(u->text(), hyphenated) << text;
  }
  // The rejected forms are: empty, one digit short, a non-hex digit, a wrong separator, an
  // unclosed brace, and a misplaced hyphen. Each error must contain "invalid UUID".
  for (const char* bad : {"", "0d740001-d26f-4dbb-95e8-a4f5c55c57a", "0d740001-d26f-4dbb-95e8-a4f5c55c57ag",
                          "0d740001_d26f-4dbb-95e8-a4f5c55c57a9", "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
                          "0d740001-d26f-4dbb-95e8a-4f5c55c57a9"}) {
    auto u = parse_uuid(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_NE(u.error().message.find("invalid UUID"), std::string::npos);
  }
  // sig expands a 16-bit id into the shown base UUID. The ordering check compares it with a parsed
  // UUID.
  EXPECT_EQ(Uuid::sig(0x2A19).text(), "00002a19-0000-1000-8000-00805f9b34fb");
  EXPECT_LT(Uuid::sig(0x2A19), *parse_uuid("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"));
}

}  // namespace
}  // namespace qz::ble
