/*
 * Checks how raw payloads decode into ParsedMessage. decode_uvo_payload and decode_vorak_payload
 * take a source module, a destination module and the payload bytes; they pick a direction row from
 * the pair or return a ParserError, then decode the payload as that row's message type. Further
 * tests cover the debug text of errors and messages, the Error record written when bytes fail to
 * decode, deep copies, and JSON writing, which fails on enum values that have no name.
 */
#include <gtest/gtest.h>

#include "proto/parsed_message.h"
#include "support/log_capture.h"
#include "support/proto_util.h"

namespace qz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serialises a message written as protobuf text.
Bytes payload_of(std::string_view type, std::string_view text) {
  return proto::encode(*proto::testing::make(type, text));
}

// Reduces a decode result to one string, the direction's row name on success or the error's debug
// text, so success and failure share one table.
template <class Result>
std::string outcome(const Result& r) {
  return r ? std::string(row_name(r->direction())) : debug_text(r.error());
}

struct PairCase {
  std::uint8_t source;
  std::uint8_t destination;
  const char* outcome;  // direction, or the error's debug text
};

// Names each case by its pair, for example from_1_to_3.
std::string pair_name(const ::testing::TestParamInfo<PairCase>& i) {
  return "from_" + std::to_string(i.param.source) + "_to_" + std::to_string(i.param.destination);
}

class UvoPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(UvoPairs, Decode) {
  // An empty payload decodes for every valid pair, so the module pair alone decides the outcome.
  EXPECT_EQ(outcome(decode_uvo_payload(GetParam().source, GetParam().destination, {})), GetParam().outcome);
}

// Only 1 to 2, 1 to 3, 2 to 1 and 3 to 1 are kit directions; 1 to 1 fails on the destination
// alone, and every other pair fails as a module pair.
INSTANTIATE_TEST_SUITE_P(
    ParsedMessage, UvoPairs,
    ::testing::Values(PairCase{1, 1, "InvalidDestinationModule(Uvo, 1)"}, PairCase{1, 2, "App2Dongle"},
                      PairCase{1, 3, "App2Sensor"}, PairCase{2, 1, "Dongle2App"}, PairCase{3, 1, "Sensor2App"},
                      PairCase{2, 2, "InvalidModule(Uvo, 2, 2)"}, PairCase{2, 3, "InvalidModule(Uvo, 2, 3)"},
                      PairCase{3, 2, "InvalidModule(Uvo, 3, 2)"}, PairCase{3, 3, "InvalidModule(Uvo, 3, 3)"},
                      PairCase{4, 1, "InvalidModule(Uvo, 4, 1)"}, PairCase{1, 0, "InvalidModule(Uvo, 1, 0)"}),
    pair_name);

class VorakPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(VorakPairs, Decode) {
  EXPECT_EQ(outcome(decode_vorak_payload(GetParam().source, GetParam().destination, {})), GetParam().outcome);
}

// Sources 2, 12 and 253 all act as the motor board toward 3 and 1; 0, 4, 9, 254 and 255 do not,
// and 12 is never accepted as a destination.
INSTANTIATE_TEST_SUITE_P(
    ParsedMessage, VorakPairs,
    ::testing::Values(PairCase{3, 2, "App2Mtr"}, PairCase{3, 1, "App2McuStd"}, PairCase{2, 3, "Mtr2App"},
                      PairCase{12, 3, "Mtr2App"}, PairCase{1, 3, "Mcu2AppStd"}, PairCase{1, 2, "Mcu2Mtr"},
                      PairCase{2, 1, "Mtr2Mcu"}, PairCase{253, 1, "Mtr2Mcu"},
                      // a motor board's own id is a source only
                      PairCase{3, 12, "InvalidModule(Vorak, 3, 12)"}, PairCase{1, 12, "InvalidModule(Vorak, 1, 12)"},
                      PairCase{2, 2, "InvalidModule(Vorak, 2, 2)"}, PairCase{12, 2, "InvalidModule(Vorak, 12, 2)"},
                      PairCase{1, 1, "InvalidModule(Vorak, 1, 1)"}, PairCase{3, 3, "InvalidModule(Vorak, 3, 3)"},
                      PairCase{0, 3, "InvalidModule(Vorak, 0, 3)"}, PairCase{4, 3, "InvalidModule(Vorak, 4, 3)"},
                      PairCase{9, 3, "InvalidModule(Vorak, 9, 3)"}, PairCase{254, 3, "InvalidModule(Vorak, 254, 3)"},
                      PairCase{255, 1, "InvalidModule(Vorak, 255, 1)"}),
    pair_name);

TEST(ParserError, DebugText) {
  using namespace parser_error;
  const std::pair<ParserError, const char*> cases[] = {
      {UnknownProtoType{MsgType::Halvix}, "UnknownProtoType(Halvix)"},
      {UnsupportedHeaderVersion{MsgType::Uvo, 3}, "UnsupportedHeaderVersion(Uvo, 3)"},
      {UnsupportedPayloadVersion{MsgType::Uvo, 1}, "UnsupportedPayloadVersion(Uvo, 1)"},
      {InvalidSourceModule{MsgType::Uvo, 7}, "InvalidSourceModule(Uvo, 7)"},
      {InvalidDestinationModule{MsgType::Uvo, 1}, "InvalidDestinationModule(Uvo, 1)"},
      {InvalidModule{MsgType::Vorak, 7, 9}, "InvalidModule(Vorak, 7, 9)"},
      {JsonError{proto::JsonError{"Invalid variant 9"}}, "JsonError(\"Invalid variant 9\")"},
  };
  // Each variant prints as its name with its fields in parentheses, and JsonError quotes its text.
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

TEST(ParsedMessage, UndecodablePayloadIsLoggedOnce) {
  testing::logs().clear();
  const Bytes cut{0x12, 0x05, 0x08};  // device_info announces 5 bytes, 1 follows
  auto r = decode_uvo_payload(3, 1, cut);
  ASSERT_FALSE(r);
  // The error carries the protobuf decoder's description, so only its start is fixed.
  EXPECT_TRUE(debug_text(r.error()).starts_with("DecodingError(ProtoDecodeError { description: "));
  auto records = testing::logs().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "qz_device_sdk::proto::enums");
  // The 3-to-1 pair selects the generated SensorApp type, and the bytes print in decimal: 0x12,
  // 0x05, 0x08 as 18, 5, 8.
  EXPECT_EQ(records[0].message, "Decoding error for type qz_device_sdk::generated::uvo_proto::SensorApp: [18, 5, 8]");

  const Bytes unknown_field{0x98, 0x06, 0x01};  // field 99, a varint, which UAppToMtr does not declare
  // An undeclared field is skipped rather than refused, and no record is written.
  EXPECT_TRUE(decode_vorak_payload(3, 2, unknown_field));
  EXPECT_TRUE(testing::logs().take().empty());                  // module-pair errors log nothing either
  // 3 to 3 fails on the pair, and even with bytes that cannot decode, no record follows.
  EXPECT_FALSE(decode_vorak_payload(3, 3, cut));
  EXPECT_TRUE(testing::logs().take().empty());
}

TEST(ParsedMessage, ALongUndecodablePayloadIsQuotedByItsHead) {
  testing::logs().clear();
  Bytes cut{0x12, 0x7F};  // device_info announces 127 bytes, 98 follow
  cut.resize(100, 0x08);
  ASSERT_FALSE(decode_uvo_payload(3, 1, cut));
  auto records = testing::logs().take();
  ASSERT_EQ(records.size(), 1u);
  // Of the 100 bytes, only the first 64 are quoted, followed by a count of the other 36.
  EXPECT_EQ(records[0].message, fmt::format("Decoding error for type qz_device_sdk::generated::uvo_proto::SensorApp: "
                                            "{} ... (36 more bytes)",
                                            std::span(cut).first(64)));
}

TEST(ParsedMessage, CopiesAreDeep) {
  ParsedMessage a(decode_uvo_payload(3, 1, payload_of("uvo_proto.SensorApp", "msg_id: 7")).value());
  ParsedMessage b = a;
  // The copy holds its own message object at a different address, with the same field values.
  EXPECT_NE(&a.uvo()->message(), &b.uvo()->message());
  EXPECT_EQ(b.uvo()->get<uvo_proto::SensorApp>()->msg_id(), 7u);
  // get returns null when asked for a type the message does not hold.
  EXPECT_EQ(b.uvo()->get<uvo_proto::DongleApp>(), nullptr);
}

TEST(ParsedMessage, DebugText) {
  ParsedMessage m(decode_vorak_payload(2, 3, {}).value());
  EXPECT_EQ(debug_text(m),
            "Vorak(Mtr2App(UMtrToApp { ota_resp: None, sys_log: None, device_info_feedback: None, factory_resp: None, "
            "hand_info_resp: None }))");
  // With the pretty flag, each nesting level indents four spaces and every field and closing
  // bracket ends with a comma.
  EXPECT_EQ(debug_text(m, true),
            "Vorak(\n"
            "    Mtr2App(\n"
            "        UMtrToApp {\n"
            "            ota_resp: None,\n"
            "            sys_log: None,\n"
            "            device_info_feedback: None,\n"
            "            factory_resp: None,\n"
            "            hand_info_resp: None,\n"
            "        },\n"
            "    ),\n"
            ")");
}

struct JsonCase {
  const char* name;
  bool hand;
  std::uint8_t source;
  std::uint8_t destination;
  Bytes payload;
  const char* text;  // nullptr: writing fails
};

class Json : public ::testing::TestWithParam<JsonCase> {};

TEST_P(Json, Text) {
  const JsonCase& c = GetParam();
  // Optional because ParsedMessage is built only once the case has chosen the Uvo or the Vorak
  // decoder.
  std::optional<ParsedMessage> m;
  if (c.hand)
    m.emplace(decode_vorak_payload(c.source, c.destination, c.payload).value());
  else
    m.emplace(decode_uvo_payload(c.source, c.destination, c.payload).value());
  std::string out;
  auto status = to_json(*m, out);
  if (c.text == nullptr) {
    ASSERT_FALSE(status);
    // Both unnamed-enum cases fail with the same message, naming the value 99.
    EXPECT_EQ(status.error().message, "Invalid variant 99");
    return;
  }
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(out, c.text);
  if (const UvoMessage* u = m->uvo()) {  // the kit direction object alone
    std::string inner;
    ASSERT_TRUE(to_json(*u, inner));
    // The full text is the kit direction object wrapped as the value of Uvo.
    EXPECT_EQ("{\"Uvo\":" + inner + "}", out);
  }
}

// A zero msg_id is left out of the text, and an enum value of 99 stops writing for kit and hand
// messages alike.
INSTANTIATE_TEST_SUITE_P(
    ParsedMessage, Json,
    ::testing::Values(JsonCase{"empty_hand_message", true, 2, 3, {}, R"({"Vorak":{"Mtr2App":{}}})"},
                      JsonCase{"motor_to_main", true, 2, 1, {}, R"({"Vorak":{"Mtr2Mcu":{}}})"},
                      JsonCase{"kit_msg_id", false, 3, 1, {0x08, 0x07}, R"({"Uvo":{"Sensor2App":{"msgId":7}}})"},
                      JsonCase{"kit_zero_msg_id_left_out", false, 3, 1, {0x08, 0x00}, R"({"Uvo":{"Sensor2App":{}}})"},
                      JsonCase{"kit_unnamed_enum_value", false, 3, 1, {0x18, 0x63}, nullptr},
                      JsonCase{"hand_unnamed_enum_value", true, 2, 3, {0x0A, 0x02, 0x08, 0x63}, nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz
