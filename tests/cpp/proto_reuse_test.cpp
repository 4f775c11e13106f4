// Decoding into reused messages: every decode of a sequence must equal a fresh decode of the same
// payload, whatever the payloads before it left behind; pooled messages come back when dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/codec/codec.h"
#include "proto/codec/message_pool.h"
#include "support/proto_util.h"

namespace qz::proto {
namespace {

using testing::hex;
using testing::make;

struct Step {
  std::string hex;   // payload; empty for the empty payload
  std::string text;  // or a message in text format, encoded
};

struct Sequence {
  std::string name;
  std::string type;
  std::vector<Step> steps;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

std::vector<std::uint8_t> payload_of(const std::string& type, const Step& step) {
  return step.text.empty() ? hex(step.hex) : encode(*make(type, step.text));
}

// Encoding shows presence (an empty present sub-record is written), the debug text every value.
std::string fingerprint(const pb::Message& m) { return testing::to_hex(encode(m)) + " | " + debug_text(m); }

class ReuseSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ReuseSequence, EachDecodeEqualsAFreshOne) {
  const Sequence& seq = GetParam();
  const MessageInfo& info = message_info(make(seq.type)->GetDescriptor());
  ReusableMessage reused(info);
  for (std::size_t i = 0; i < seq.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto bytes = payload_of(seq.type, seq.steps[i]);
    auto fresh = make(seq.type);
    const auto expected = merge(*fresh, bytes);
    // A message on an arena takes every field through reflection: the learnt locations change
    // nothing but the speed.
    pb::Arena arena;
    pb::Message* on_arena = fresh->New(&arena);
    ASSERT_EQ(merge(*on_arena, bytes).has_value(), expected.has_value());
    if (expected) EXPECT_EQ(fingerprint(*on_arena), fingerprint(*fresh));
    const auto got = decode_into(reused, bytes);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    EXPECT_EQ(fingerprint(reused.message()), fingerprint(*fresh));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codec, ReuseSequence,
    ::testing::Values(
        Sequence{"sample_kinds_alternate",
                 "uvo_proto.SensorApp",
                 {{"", "msg_id: 1 afe_data { seq_num: 5 lead_off_bits: 3 channel_adc_value: ['abc', 'defghijklmnopqrstuvwxyz0123456789', 'x'] }"},
                  {"", "msg_id: 2 imu_data { seq_num: 6 acc_raw_data: 'aaaaaaaaaaaaaaaaaaaaaaaaaaaa' eular_raw_data: [1, 2, 3] port: PORT_B }"},
                  {"", "imu_data { acc_raw_data: 'b' gyro_raw_data: 'cc' }"},
                  {"", "afe_data { channel_adc_value: ['z'] }"},
                  {"", "afe_data { }"},
                  {"", "imu_data { acc_correction_data: [0.5] }"},
                  {"", ""},
                  {"", "device_info { model: 'M' sn: 'S' sensor_features: 9 } afe_data { seq_num: 1 }"},
                  {"", "msg_id: 3"}}},
        Sequence{"same_sub_message_twice_then_once",
                 "uvo_proto.SensorApp",
                 {{"12 06 12 01 41 1A 01 53 12 03 12 01 42", ""}, {"12 03 1A 01 54", ""}, {"12 00", ""}, {"", ""}}},
        Sequence{"failure_in_between",
                 "uvo_proto.SensorApp",
                 {{"", "afe_data { seq_num: 7 channel_adc_value: ['abc'] }"},
                  {"A2 01 05 08 01 22 09 41", ""},  // afe_data whose second channel runs past the end
                  {"A2 01 02 08 02", ""},
                  {"A2 01 03 22 01", ""},  // afe_data longer than the rest of the payload
                  {"", "afe_data { channel_adc_value: ['q', 'r'] }"}}},
        Sequence{"nested_lists_of_records",
                 "uvo_proto.PpgData",
                 {{"22 04 0A 02 08 01 22 08 12 02 10 05 0A 02 08 02", ""},
                  {"", "report { algo { hr: 3 } }"},
                  {"", "seq_num: 4"},
                  {"", "report { raw { green1: 1 } raw { green2: 2 } raw { } }"}}},
        Sequence{"oneof_member_replaced",
                 "vorak_proto.MtrOtaResp",
                 {{"1A 04 08 05 10 02", ""}, {"1A 02 08 07", ""}, {"08 01", ""}, {"1A 00", ""}}}),
    [](const auto& info) { return info.param.name; });

TEST(MessagePool, ADroppedMessageServesTheNextDecode) {
  const MessageInfo& info = message_info(uvo_proto::SensorApp::descriptor());
  const auto afe = encode(*make("uvo_proto.SensorApp", "afe_data { seq_num: 1 channel_adc_value: ['abc'] }"));
  const auto imu = encode(*make("uvo_proto.SensorApp", "imu_data { seq_num: 2 }"));
  auto pool = MessagePool::create();

  auto first = MessagePool::decode(pool, info, afe);
  ASSERT_TRUE(first);
  const pb::Message* first_address = first->get();
  const pb::Message* second_address = nullptr;
  {
    auto second = MessagePool::decode(pool, info, imu);  // the first is still held: another message
    ASSERT_TRUE(second);
    second_address = second->get();
    EXPECT_NE(second_address, first_address);
  }
  first->reset();
  auto again = MessagePool::decode(pool, info, imu);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->get() == first_address || again->get() == second_address);
  EXPECT_EQ(debug_text(**again), debug_text(*make("uvo_proto.SensorApp", "imu_data { seq_num: 2 }")));

  auto bad = MessagePool::decode(pool, info, hex("A2 01 05 08"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().description, "buffer underflow");

  // Messages may outlive the pool's other holders.
  pool.reset();
  EXPECT_EQ(debug_text(**again), debug_text(*make("uvo_proto.SensorApp", "imu_data { seq_num: 2 }")));
}

// A sender sets how much a decoded message holds (thousands of list elements from two bytes each):
// one decoded from a large body is not kept for reuse, or a backlog of them would stay for good.
TEST(MessagePool, AMessageFromALargeBodyIsFreedNotKept) {
  const MessageInfo& info = message_info(uvo_proto::PpgReport::descriptor());
  std::vector<std::uint8_t> many_raw;
  for (int i = 0; i < 4000; ++i) many_raw.insert(many_raw.end(), {0x0A, 0x00});  // raw { }
  const auto small = encode(*make("uvo_proto.PpgReport", "raw { green1: 1 } algo { hr: 3 }"));
  auto pool = MessagePool::create();

  for (int i = 0; i < 3; ++i) {
    auto large = MessagePool::decode(pool, info, many_raw);
    ASSERT_TRUE(large);
    EXPECT_EQ(static_cast<const uvo_proto::PpgReport&>(**large).raw_size(), 4000);
  }
  EXPECT_EQ(pool->kept(), 0u);
  {
    auto decoded = MessagePool::decode(pool, info, small);
    ASSERT_TRUE(decoded);
  }
  EXPECT_EQ(pool->kept(), 1u);
}

// The decoder writes fields in place where it learnt their location; a field left without one
// silently falls back to slower reflection, so with the libprotobuf the tests build against the
// location must be known for every field that can have one (all but oneof members and lists of
// records).
TEST(FieldLocations, KnownForEveryPlainField) {
  for (const pb::Descriptor* d : all_message_types()) {
    for (const FieldInfo& f : message_info(d).fields) {
      const bool record_list = f.repeated && f.kind == Kind::Message;
      if (f.oneof != nullptr || record_list) continue;
      EXPECT_GE(f.offset, 0) << d->full_name() << "." << f.descriptor->name();
    }
  }
}

}  // namespace
}  // namespace qz::proto
