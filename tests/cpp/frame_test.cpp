/*
 * Checks the framing layer: the FrameLayout of each MsgType in the table (prefix bytes, header
 * length, header version), how FrameReader delimits frames built by make_frame and then hands them
 * on or refuses them, golden bytes from MessageBuilder::build_frame, word padding of Vorak
 * payloads, and the record a builder logs when it is created. A reader is fed byte chunks through
 * receive, which passes complete frames to a RecordingSink. Once a whole frame has been consumed,
 * buffered() must be empty. Expected frame lengths come from frame_size, applied to a layout and
 * the bytes of a header.
 */
#include <gtest/gtest.h>

#include "proto/frame_reader.h"
#include "proto/msg_builder.h"
#include "support/frames.h"
#include "support/log_capture.h"

namespace qz {
namespace {

using testing::ByteVec;
using testing::make_frame;
using testing::RecordingSink;

// One row per message type: the prefix its layout must expose, its header length, and the header
// version its frames carry.
struct LayoutCase {
  MsgType type;
  ByteVec prefix;
  std::size_t header_len;
  std::uint8_t version;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Every MsgType's frame is recognised only by a reader of its own type, which checks it and then
// hands it on when the type has a payload decoder and refuses it otherwise.
TEST_P(Layout, DelimitsItsOwnFrames) {
  const LayoutCase& c = GetParam();
  const FrameLayout l = frame_layout(c.type);
  EXPECT_EQ(ByteVec(l.prefix().begin(), l.prefix().end()), c.prefix);
  EXPECT_EQ(l.header_len, c.header_len);
  EXPECT_EQ(l.header_version, c.version);

  const ByteVec payload{1, 2, 3, 4, 5};
  const ByteVec frame = make_frame(c.type, 3, 1, payload);
  // frame_size must recover the full frame length from the layout and the header bytes, which here
  // describe a 5-byte payload, so that a reader knows where the frame ends.
  EXPECT_EQ(frame.size(), frame_size(l, frame).frame_len);

  RecordingSink sink;
  FrameReader reader(c.type);
  // Cleared before receive so that only records produced by this frame are searched for the
  // refusal below.
  testing::logs().clear();
  reader.receive(frame, sink);
  // Whether the frame is handed on or refused, its bytes leave the buffer.
  EXPECT_TRUE(reader.buffered().empty());
  // Only Uvo and Vorak have payload decoders; every other type is checked first and then refused
  // with an UnknownProtoType error.
  const bool decodable = c.type == MsgType::Uvo || c.type == MsgType::Vorak;
  if (decodable) {
    ASSERT_EQ(sink.frames.size(), 1u);
    // The sink sees the two header values given to make_frame, with the payload unchanged.
    EXPECT_EQ(sink.frames[0], (testing::SeenFrame{3, 1, payload}));
  } else {
    EXPECT_TRUE(sink.frames.empty());
    bool refused = false;
    for (const auto& r : testing::logs().take())
      refused |= r.level == log::Level::Error &&
                 r.message == fmt::format("Failed to parse message, error: UnknownProtoType({})", c.type);
    EXPECT_TRUE(refused);
  }
}

// Builds the prefix 'Z','U','V','K' followed by tail, the shape most rows of the table share.
ByteVec zuvk(std::initializer_list<std::uint8_t> tail) {
  ByteVec v{'Z', 'U', 'V', 'K'};
  v.insert(v.end(), tail);
  return v;
}

// Each test is named by row_name, so every row reads as its type's name.
INSTANTIATE_TEST_SUITE_P(
    Frame, Layout,
    ::testing::Values(LayoutCase{MsgType::Vorak, {'Z', 'w', 'M', 'T'}, 8, 0},
                      LayoutCase{MsgType::Halvix, zuvk({2, 11}), 11, 2}, LayoutCase{MsgType::Uvo, zuvk({2, 12}), 11, 2},
                      LayoutCase{MsgType::Gostavel, zuvk({2, 2, 1}), 12, 2}, LayoutCase{MsgType::Wopa, zuvk({2, 7, 1}), 12, 2},
                      LayoutCase{MsgType::KEV, zuvk({2, 8, 1}), 12, 2}, LayoutCase{MsgType::Sklane, zuvk({2, 9, 1}), 12, 2},
                      LayoutCase{MsgType::Brumo, zuvk({2, 13, 1}), 12, 2}, LayoutCase{MsgType::Yentra, zuvk({2, 15, 1}), 12, 2},
                      LayoutCase{MsgType::Nemi, zuvk({2, 16, 1}), 12, 2}, LayoutCase{MsgType::Qualbe, zuvk({1, 1}), 8, 1},
                      LayoutCase{MsgType::Dresko, zuvk({1, 3}), 8, 1}, LayoutCase{MsgType::DreskoV1_5, zuvk({1, 4}), 8, 1},
                      LayoutCase{MsgType::Fennik, zuvk({1, 5}), 8, 1}, LayoutCase{MsgType::FennikV2, zuvk({1, 6}), 8, 1}),
    [](const auto& i) { return std::string(row_name(i.param.type)); });

TEST(Frame, TalmeraReaderNeverHandsOnAFrame) {
  // Its header length (0) is shorter than its prefix; whatever follows the prefix, nothing is read
  // outside the buffer (the sanitizers watch) and nothing is handed on.
  const ByteVec prefix = zuvk({0, 0});
  RecordingSink sink;
  FrameReader reader(MsgType::Talmera);
  // Each round sends the prefix followed by 0 to 23 filler bytes, then a bare prefix, so the
  // reader meets every tail length up to 23, each followed by a fresh prefix.
  for (std::size_t tail = 0; tail < 24; ++tail) {
    ByteVec chunk = prefix;
    // The product is cast to uint8 and so wraps: i=7 gives 259, which is stored as 3.
    for (std::size_t i = 0; i < tail; ++i) chunk.push_back(static_cast<std::uint8_t>(i * 37));
    reader.receive(chunk, sink);
    reader.receive(prefix, sink);
  }
  EXPECT_TRUE(sink.frames.empty());
}

TEST(Frame, ForeignTypeIsForeignBytes) {
  RecordingSink sink;
  // Halvix and Uvo share 'Z','U','V','K',2 and an 11-byte header but differ in the next byte (11
  // against 12), so the Uvo frame does not match and is dropped rather than kept in the buffer.
  FrameReader reader(MsgType::Halvix);
  reader.receive(make_frame(MsgType::Uvo, 2, 1, {7}), sink);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_TRUE(reader.buffered().empty());
}

struct GoldenCase {
  const char* name;
  // Held by reference, so the builder must outlive the case.
  const MessageBuilder& builder;
  ByteVec payload;
  std::uint8_t destination;
  ByteVec frame;
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, Bytes) {
  const GoldenCase& c = GetParam();
  EXPECT_EQ(c.builder.build_frame(c.payload, c.destination), c.frame);
}

// Each expected value is a whole frame as the builder emits it, trailing bytes included; the third
// case shows one payload byte followed by three zero bytes of padding.
INSTANTIATE_TEST_SUITE_P(
    Frame, Golden,
    ::testing::Values(
        GoldenCase{"kit_empty_to_dongle", uvo_message_builder(), {}, 2,
                   {0x5A, 0x55, 0x56, 0x4B, 0x02, 0x0C, 0x00, 0x00, 0x01, 0x02, 0x00, 0xD4, 0xE0}},
        GoldenCase{"hand_empty_to_motor", vorak_message_builder(), {}, 2,
                   {0x5A, 0x77, 0x4D, 0x54, 0x02, 0x03, 0x00, 0x00, 0xE3, 0xDC, 0x52, 0x65}},
        GoldenCase{"hand_one_byte_padded", vorak_message_builder(), {0x08}, 2,
                   {0x5A, 0x77, 0x4D, 0x54, 0x02, 0x03, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x44, 0x17, 0xD0, 0x1D}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Frame, HandPayloadsArePaddedToWholeWords) {
  // n from 0 to 13 covers every remainder mod 4. pad is the distance to the next multiple of 4:
  // n=5 gives pad 3, and a frame of 8+5+3+4 = 20 bytes, made of the header, payload, padding and 4
  // trailing bytes.
  for (std::size_t n = 0; n <= 13; ++n) {
    ByteVec payload(n, 0xAB);
    const ByteVec f = vorak_message_builder().build_frame(payload, 2);
    const std::size_t pad = (4 - n % 4) % 4;
    ASSERT_EQ(f.size(), 8 + n + pad + 4) << n;
    EXPECT_EQ(ByteVec(f.begin() + 8 + n, f.end() - 4), ByteVec(pad, 0)) << n;
    // build_frame(payload, 2) must equal make_frame with the header values 3 and 2, the same bytes
    // a hand-built frame has.
    EXPECT_EQ(f, make_frame(MsgType::Vorak, 3, 2, payload)) << n;
  }
  // A bare header whose last two bytes are 0xFF 0xFF. Read as a length of 65535, it needs (4 -
  // 65535 % 4) % 4 = 1 byte of padding, and the frame totals 8 + 65535 + 1 + 4 = 65548 bytes,
  // computed without any payload present.
  const ByteVec header{'Z', 'w', 'M', 'T', 2, 3, 0xFF, 0xFF};
  const FrameSize s = frame_size(frame_layout(MsgType::Vorak), header);
  EXPECT_EQ(s.pad_len, 1u);
  EXPECT_EQ(s.frame_len, 65548u);
}

TEST(Frame, BuildersLogTheirCreation) {
  testing::logs().clear();
  // Constructing a builder logs exactly one Debug record under the msg_builder target, listing the
  // type, project ID, header version and prefix bytes in hex.
  MessageBuilder b(MsgType::Uvo);
  auto records = testing::logs().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "qz_device_sdk::proto::msg_builder");
  EXPECT_EQ(records[0].message, "BuilderType: Uvo, Project ID: 0xc, Header version: 2, header_prefix: [5a, 55, 56, 4b, 2, c]");
}

}  // namespace
}  // namespace qz
