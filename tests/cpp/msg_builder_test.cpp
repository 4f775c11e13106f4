/*
 * Checks the request encoders that turn kit (Uvo) and hand (Vorak) protobuf requests into framed
 * bytes. Each case builds a message from protobuf text, encodes it, and compares the frame with
 * one that make_frame assembles from the expected source, destination and payload. The shared log
 * capture is cleared just before each encode, so the test can require exactly one record with a
 * fixed level, target and text.
 */
#include <gtest/gtest.h>

#include "proto/msg_builder.h"
#include "proto/uvo/msg_builder.h"
#include "proto/vorak/msg_builder.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/proto_util.h"

namespace qz {
namespace {

using testing::ByteVec;
using testing::make_frame;

// Builds a typed message T from protobuf text by copying from the message that
// proto::testing::make builds for the named type, so each case can state its field values as text.
template <class T>
T from_text(std::string_view type, std::string_view text) {
  T m;
  m.CopyFrom(*proto::testing::make(type, text));
  return m;
}

// An empty kit message carries msg_id 0, so the encoder reports 0 and produces the fixed frame
// spelled out here in full.
TEST(RequestEncoders, EmptyKitRequestToTheDongle) {
  const EncodedRequest r = encode_app_to_dongle(uvo_proto::AppDongle());
  EXPECT_EQ(r.msg_id, 0u);
  EXPECT_EQ(r.frame, (ByteVec{0x5A, 0x55, 0x56, 0x4B, 0x02, 0x0C, 0x00, 0x00, 0x01, 0x02, 0x00, 0xD4, 0xE0}));
}

// One kit encoder case: destination is the module byte the frame must carry, and record is the
// exact Info text the encoder must log.
struct KitCase {
  const char* name;
  std::function<EncodedRequest()> encode;
  std::uint8_t destination;
  ByteVec payload;
  std::string record;
};

class KitEncoders : public ::testing::TestWithParam<KitCase> {};

TEST_P(KitEncoders, FrameIdAndRecord) {
  const KitCase& c = GetParam();
  testing::logs().clear();
  const EncodedRequest r = c.encode();
  // Every case sets msg_id 5 in its text, and the encoder hands that id back next to the frame.
  EXPECT_EQ(r.msg_id, 5u);
  // Kit requests come from module 1; the sensor and control box encoders both address module 3,
  // the dongle encoder module 2.
  EXPECT_EQ(r.frame, make_frame(MsgType::Uvo, 1, c.destination, c.payload));
  auto records = testing::logs().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "qz_device_sdk::proto::uvo::msg_builder::uvo_msg_builder");
  EXPECT_EQ(records[0].message, c.record);
}

INSTANTIATE_TEST_SUITE_P(
    RequestEncoders, KitEncoders,
    ::testing::Values(
        KitCase{"to_dongle", [] { return encode_app_to_dongle(from_text<uvo_proto::AppDongle>("uvo_proto.AppDongle", "msg_id: 5")); },
                2, {0x08, 0x05}, R"(encode_app_to_dongle, msg: {"msgId":5})"},
        KitCase{"to_sensor", [] { return encode_app_to_sensor(from_text<uvo_proto::AppSensor>("uvo_proto.AppSensor", "msg_id: 5")); },
                3, {0x08, 0x05}, R"(encode_app_to_sensor, {"msgId":5})"},
        KitCase{"to_control_box",
                [] { return encode_app_to_mcu(from_text<uvo_proto::AppToControlBox>("uvo_proto.AppToControlBox", "msg_id: 5")); },
                3, {0x08, 0x05}, R"(encode_app_to_mcu, msg: {"msgId":5})"}),
    [](const auto& i) { return std::string(i.param.name); });

// One hand case: module_id is passed to the encoder, and destination is the module byte the frame
// must then carry.
struct HandCase {
  const char* name;
  const char* request;
  std::uint8_t module_id;
  std::uint8_t destination;
  ByteVec payload;
};

class HandEncoder : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandEncoder, FramesForTheMotorBoard) {
  const HandCase& c = GetParam();
  const auto request = from_text<vorak_proto::UAppToMtr>("vorak_proto.UAppToMtr", c.request);
  testing::logs().clear();
  const ByteVec frame = encode_app_to_mtr(request, c.module_id);
  EXPECT_EQ(frame, make_frame(MsgType::Vorak, 3, c.destination, c.payload));
  // Frame length must be a multiple of 4 for every case, including the one with a 5-byte payload.
  EXPECT_EQ(frame.size() % 4, 0u);
  auto records = testing::logs().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "qz_device_sdk::proto::vorak::msg_builder::vorak_msg_builder");
  EXPECT_EQ(records[0].message, "encode_app_to_mtr: " + proto::to_json(request).value());
}

// Module ids 3 and 9 both lead to destination 2, while 12 is used as the destination as it stands;
// an empty request text encodes to an empty payload.
INSTANTIATE_TEST_SUITE_P(
    RequestEncoders, HandEncoder,
    ::testing::Values(HandCase{"whole_words_no_padding", "hand_info_req { req: true }", 3, 2, {0x1A, 0x02, 0x08, 0x01}},
                      HandCase{"five_bytes_padded", "factory_req { operation_key: \"a\" }", 3, 2, {0x22, 0x03, 0x0A, 0x01, 0x61}},
                      HandCase{"low_id_means_motor_board", "", 9, 2, {}},
                      HandCase{"own_id_of_a_motor_board", "", 12, 12, {}}),
    [](const auto& i) { return std::string(i.param.name); });

// The default hand request always yields the same fixed frame, and uvo_use_mcu reports false here.
TEST(RequestEncoders, DefaultHandRequest) {
  EXPECT_EQ(encode_default_app_to_mtr(), (ByteVec{0x5A, 0x77, 0x4D, 0x54, 0x02, 0x03, 0x00, 0x00, 0xE3, 0xDC, 0x52, 0x65}));
  EXPECT_FALSE(uvo_use_mcu());
}

}  // namespace
}  // namespace qz
