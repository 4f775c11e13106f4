/*
 * Drives MessageParser the way a byte source does: raw chunks go into receive_data, complete
 * frames are decoded and published on a broadcast channel, and each subscriber reads them back
 * through try_recv. The tests cover creation logging, ordering within a chunk, and which frames
 * are dropped with an Error record. They also cover how clones share both the channel and
 * half-received bytes, when the channel closes, and that splitting a stream into chunks of any
 * size publishes the same messages. drain turns what a receiver holds into JSON text, so results
 * compare as strings.
 */
#include <gtest/gtest.h>

#include <random>

#include "proto/msg_parser.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/proto_util.h"

namespace qz {
namespace {

using testing::ByteVec;
using testing::concat;
using testing::make_frame;

// Serialises a message written as protobuf text so it can be wrapped in a frame.
ByteVec payload_of(std::string_view type, std::string_view text) {
  return proto::encode(*proto::testing::make(type, text));
}

// The JSON text of every message the receiver holds, in order.
std::vector<std::string> drain(MessageReceiver& rx, const std::string& device_id = "dev") {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    // Index 1 of try_recv's result is a received item; Empty or Closed ends the loop, so drain
    // returns only what has already been published.
    auto* item = std::get_if<1>(&r);
    if (item == nullptr) break;
    // Every published item carries the device id the parser was created with.
    EXPECT_EQ((*item)->device_id, device_id);
    std::string json;
    EXPECT_TRUE(to_json((*item)->message, json));
    out.push_back(json);
  }
  return out;
}

// True if any captured record has both this level and this exact message, wherever it sits among
// the others.
bool logged(const std::vector<testing::Captured>& records, log::Level level, const std::string& text) {
  for (const auto& r : records)
    if (r.level == level && r.message == text) return true;
  return false;
}

// A sensor-to-app frame whose JSON shows msgId 7 and an empty dongle-to-app frame, reused as
// known-good frames.
const ByteVec kSensor7 = make_frame(MsgType::Uvo, 3, 1, {0x08, 0x07});
const ByteVec kDongle = make_frame(MsgType::Uvo, 2, 1, {});

TEST(MessageParser, LogsItsCreation) {
  testing::logs().clear();
  MessageParser p("dev", MsgType::Uvo);
  auto records = testing::logs().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "qz_device_sdk::proto::msg_parser");
  // The record lists the project id, the header version and the bytes a Uvo frame starts with.
  EXPECT_EQ(records[0].message, "ParserType: Uvo, Project ID: 0xc, Header version: 2, header_prefix: [5a, 55, 56, 4b, 2, c]");
}

TEST(MessageParser, PublishesEveryFrameOfAChunkInOrder) {
  MessageParser p("dev", MsgType::Uvo);
  MessageReceiver rx = p.subscribe();
  p.receive_data(concat({kSensor7, kDongle}));
  // Two frames in one chunk arrive as two messages, in the order they were written.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{R"({"Uvo":{"Sensor2App":{"msgId":7}}})", R"({"Uvo":{"Dongle2App":{}}})"}));
}

struct DropCase {
  const char* name;
  MsgType type;
  ByteVec frame;
  std::string record;  // the Error record that explains the drop
};

class Drops : public ::testing::TestWithParam<DropCase> {};

// A frame the decoder or the JSON check refuses is dropped with its reason, and the next frame of
// the same chunk still arrives.
TEST_P(Drops, RefusedFrameThenValidFrame) {
  const DropCase& c = GetParam();
  MessageParser p("dev", c.type);
  MessageReceiver rx = p.subscribe();
  // A frame the parser's type accepts follows each refused one; Vorak needs its own, since
  // kSensor7 is a Uvo frame.
  const ByteVec good = c.type == MsgType::Vorak ? make_frame(MsgType::Vorak, 2, 3, {}) : kSensor7;
  testing::logs().clear();
  p.receive_data(concat({c.frame, good}));
  auto records = testing::logs().take();
  EXPECT_TRUE(logged(records, log::Level::Error, c.record)) << c.record;
  const auto got = drain(rx);
  // For Halvix the trailing frame is kSensor7, a Uvo frame, and nothing at all may be published.
  if (c.type == MsgType::Halvix) {
    EXPECT_TRUE(got.empty());
  } else {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.type == MsgType::Vorak ? R"({"Vorak":{"Mtr2App":{}}})" : R"({"Uvo":{"Sensor2App":{"msgId":7}}})");
  }
}

// Uvo pairs 2 to 3 and 1 to 1 are refused by the module checks, the Vorak payload holds an enum
// value the error text gives as 99, which has no name, and a Halvix frame has no decoder.
INSTANTIATE_TEST_SUITE_P(
    MessageParser, Drops,
    ::testing::Values(
        DropCase{"kit_module_pair", MsgType::Uvo, make_frame(MsgType::Uvo, 2, 3, {}),
                 "Failed to parse message, error: InvalidModule(Uvo, 2, 3)"},
        DropCase{"kit_app_to_app", MsgType::Uvo, make_frame(MsgType::Uvo, 1, 1, {}),
                 "Failed to parse message, error: InvalidDestinationModule(Uvo, 1)"},
        DropCase{"hand_unnamed_enum_value", MsgType::Vorak, make_frame(MsgType::Vorak, 2, 3, {0x0A, 0x02, 0x08, 0x63}),
                 "Failed to parse message, error: JsonError(\"Invalid variant 99\")"},
        DropCase{"type_without_decoder", MsgType::Halvix, make_frame(MsgType::Halvix, 3, 1, {}),
                 "Failed to parse message, error: UnknownProtoType(Halvix)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(MessageParser, HandMessagesAreRenderedOnceAndKitMessagesAreNot) {
  MessageParser hand("dev", MsgType::Vorak);
  MessageReceiver rx = hand.subscribe();
  testing::logs().clear();
  // The Vorak parser writes the decoded message as JSON for a Debug record, and still publishes it
  // once.
  hand.receive_data(make_frame(MsgType::Vorak, 2, 3, payload_of("vorak_proto.UMtrToApp", "ota_resp { cmd_code: OTACMD_ENTER_OTA }")));
  EXPECT_TRUE(logged(testing::logs().take(), log::Level::Debug,
                     R"(Decoded message: {"Vorak":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}})"));
  EXPECT_EQ(drain(rx).size(), 1u);

  // A kit message is published without a JSON check, even when it could not be written.
  MessageParser kit("dev", MsgType::Uvo);
  MessageReceiver krx = kit.subscribe();
  // This payload holds an enum value with no name, yet the Uvo parser publishes it; only the later
  // to_json fails.
  kit.receive_data(make_frame(MsgType::Uvo, 3, 1, {0x18, 0x63}));
  auto r = krx.try_recv();
  ASSERT_EQ(r.index(), 1u);
  std::string json;
  EXPECT_FALSE(to_json(std::get<1>(r)->message, json));
}

TEST(MessageParser, CloneCompletesAHalfReceivedFrameOnTheSameChannel) {
  MessageParser p("dev", MsgType::Uvo);
  MessageReceiver rx = p.subscribe();
  // Nine bytes of kSensor7 leave a partial frame in the parser's buffer.
  p.receive_data(ByteVec(kSensor7.begin(), kSensor7.begin() + 9));
  // The clone takes its own copy of the partial bytes and shares the channel, so each instance
  // completes the frame on its own and rx receives two messages.
  MessageParser copy = p.clone();
  const ByteVec rest(kSensor7.begin() + 9, kSensor7.end());
  copy.receive_data(rest);
  p.receive_data(rest);
  EXPECT_EQ(drain(rx).size(), 2u);
}

TEST(MessageParser, SubscriberSeesOnlyLaterMessages) {
  MessageParser p("dev", MsgType::Uvo);
  // Published before subscribe, so rx never sees the dongle message.
  p.receive_data(kDongle);
  MessageReceiver rx = p.subscribe();
  p.receive_data(kSensor7);
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"({"Uvo":{"Sensor2App":{"msgId":7}}})"});
}

TEST(MessageParser, StreamEndsWhenEveryCopyIsGone) {
  MessageReceiver rx;
  {
    MessageParser p("dev", MsgType::Uvo);
    MessageParser copy = p.clone();
    rx = p.subscribe();
    p.receive_data(kDongle);
    { MessageParser gone = std::move(p); }
    EXPECT_EQ(drain(rx).size(), 1u);
    EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(rx.try_recv()));  // the copy still lives
    copy.receive_data(kSensor7);
  }
  // copy left the inner scope too, so once its message is drained the receiver reports Closed.
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(rx.try_recv()));
}

// Fills n bytes from a seeded generator; the modulo keeps each byte below 89, so none equals 0x5A,
// the byte frames start with, and filler can never look like the start of a frame.
ByteVec filler(std::size_t n, std::uint32_t seed) {
  ByteVec v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16) % 89;  // never 'Z'
  return v;
}

// Any stream of valid frames between foreign bytes, partial prefixes and corrupted frames publishes
// every valid frame's message, and the same messages whatever sizes the chunks have, from one
// byte up to the whole stream.
TEST(MessageParser, ChunkingDoesNotChangeWhatIsPublished) {
  // A fixed seed makes every round the same on each run.
  std::mt19937 rng(20240611);
  for (MsgType type : {MsgType::Uvo, MsgType::Vorak}) {
    const FrameLayout layout = frame_layout(type);
    const ByteVec prefix(layout.prefix().begin(), layout.prefix().end());
    // Builds a distinct valid frame for n: a Uvo frame carries n as msg_id and seq_num, a Vorak
    // frame a command status of n % 7, and the count check below needs every such frame to
    // publish.
    const auto valid_frame = [&](std::uint32_t n) {
      return type == MsgType::Uvo
                 ? make_frame(type, 3, 1, payload_of("uvo_proto.SensorApp", fmt::format("msg_id: {} afe_data {{ seq_num: {} }}", n, n)))
                 : make_frame(type, 2, 3, payload_of("vorak_proto.UMtrToApp", fmt::format("ota_resp {{ cmd_status: {} }}", n % 7)));
    };
    for (int round = 0; round < 60; ++round) {
      ByteVec stream;
      std::size_t frames = 0;
      // Each round strings together 1 to 12 valid frames, each preceded by noise chosen from the
      // cases below; case 3 adds no noise.
      for (int p = 1 + static_cast<int>(rng() % 12); p > 0; --p) {
        switch (rng() % 4) {
          case 0:
            stream = concat({stream, filler(rng() % 40, rng())});
            break;
          case 1:
            // Between 1 and prefix.size() - 1 bytes of the prefix, never the whole of it, followed
            // straight away by a real frame.
            stream = concat({stream, ByteVec(prefix.begin(), prefix.begin() + 1 + rng() % (prefix.size() - 1))});
            break;
          case 2: {
            ByteVec bad = valid_frame(rng());
            // Flipping the low bit of the byte at header_len spoils a copy of a valid frame; since
            // only valid frames are counted, the parser must drop this one.
            bad[layout.header_len] ^= 0x01;
            stream = concat({stream, bad});
            break;
          }
        }
        stream = concat({stream, valid_frame(rng())});
        ++frames;
      }

      MessageParser whole("dev", type);
      MessageReceiver whole_rx = whole.subscribe();
      whole.receive_data(stream);
      const auto expected = drain(whole_rx);
      // The whole stream in one call gives the reference list, which must hold exactly one message
      // per valid frame.
      ASSERT_EQ(expected.size(), frames) << "round " << round;

      // Chunk limits of 1 byte, two random sizes and the whole stream; within each run, chunk
      // sizes vary from 1 up to the limit.
      for (std::size_t max_chunk : {std::size_t{1}, 1 + rng() % stream.size(), 1 + rng() % stream.size(), stream.size()}) {
        MessageParser p("dev", type);
        MessageReceiver rx = p.subscribe();
        for (std::size_t at = 0; at < stream.size();) {
          // std::min stops the last chunk at the end of the stream.
          const std::size_t n = std::min(stream.size() - at, 1 + rng() % max_chunk);
          p.receive_data(std::span(stream).subspan(at, n));
          at += n;
        }
        ASSERT_EQ(drain(rx), expected) << "round " << round << ", chunks up to " << max_chunk;
      }
    }
  }
}

}  // namespace
}  // namespace qz
