/*
 * Drives FrameReader with byte chunks and checks three things: what it hands to a RecordingSink,
 * what it logs, and what it keeps buffered. The reader looks for a header prefix, waits until the
 * length the header states is present, and verifies a CRC16 for Uvo frames or a CRC32 for Vorak
 * frames. It resynchronises by dropping foreign or damaged bytes. Table-driven Resync cases pin
 * the exact log text of each path, including the quoting limits and the 81920-byte buffer cap.
 * Other tests cover empty chunks, splits at every point, and a long random stream of frames among
 * false headers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "proto/frame_reader.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "utils/crc.h"

namespace qz {
namespace {

using testing::ByteVec;
using testing::concat;
using testing::make_frame;
using testing::RecordingSink;
using testing::SeenFrame;
using Chunks = std::vector<ByteVec>;

// Copies the range from from up to to. to is clamped to the size, so slice(v, k) takes the tail
// from k, but from must not exceed the size.
ByteVec slice(const ByteVec& v, std::size_t from, std::size_t to = SIZE_MAX) {
  to = std::min(to, v.size());
  return ByteVec(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

// Each byte is (seed + 7i) mod 89, so values stay within 0..88. The output is deterministic, so
// expected log text can be rebuilt by calling filler again with the same arguments.
ByteVec filler(std::size_t n, std::uint8_t seed = 1) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((seed + i * 7) % 89);  // never 'Z'
  return v;
}

// Rebuilds what the sink should record for a well-formed frame: the source and destination bytes
// at the layout's offsets, and the payload that frame_size says follows the header.
SeenFrame seen(MsgType type, const ByteVec& frame) {
  const FrameLayout l = frame_layout(type);
  const FrameSize s = frame_size(l, frame);
  const std::size_t h = l.header_len;
  const std::uint8_t dst = frame[l.destination_offset()];
  return {frame[l.source_offset()], dst, slice(frame, h, h + s.payload_len)};
}

// Fixed frames: kU1 carries a two-byte payload, kU2 an empty one, and kV1 is a Vorak frame with
// three payload bytes.
const ByteVec kU1 = make_frame(MsgType::Uvo, 3, 1, {0x08, 0x07});
const ByteVec kU2 = make_frame(MsgType::Uvo, 2, 1, {});
const ByteVec kV1 = make_frame(MsgType::Vorak, 2, 3, {0x0A, 0x00, 0x01});

// Takes the frame by value, so the shared constants stay intact. The header still parses, but the
// checksum no longer matches.
ByteVec flip_payload_bit(ByteVec f, std::size_t at) {
  f[at] ^= 0x10;
  return f;
}

// Rebuilds the reader's CRC16 error text. The received checksum is read little-endian from the
// last two bytes, the calculated one covers everything before them, and the whole frame is quoted.
// Frames longer than 64 bytes need the truncated form, which the largest-frame case builds itself.
std::string crc16_failure(const ByteVec& frame) {
  const std::size_t n = frame.size();
  const std::uint16_t received = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
  return fmt::format("CRC16 verification failed, expected: {:04x}, calculated: {:04x}, expected_length: {}, buffer: {::02x}",
                     received, crc16_modbus(std::span(frame).first(n - 2)), n, frame);
}

struct Expected {
  log::Level level;
  std::string message;
};

// One scenario. chunks is a function, so large buffers are built when the test runs rather than
// when the suite is instantiated. frames are what the sink must record, and buffered_after is how
// many bytes the reader still holds once every chunk is fed.
struct ResyncCase {
  const char* name;
  MsgType type;
  std::function<Chunks()> chunks;
  std::vector<SeenFrame> frames;
  std::vector<Expected> records;  // every record at Debug and above, in order
  std::size_t buffered_after;
  // Makes gtest print only the case name instead of dumping the byte vectors.
  friend void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }
};

class Resync : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(Resync, HandsOnAndLogs) {
  const ResyncCase& c = GetParam();
  RecordingSink sink;
  // The sink refuses frames from source 9, the id that kRefused carries; the
  // refused_frame_then_frame case relies on this.
  sink.refused_source = 9;
  FrameReader reader(c.type);
  // Clearing first keeps records from earlier tests out of the comparison.
  testing::logs().clear();
  for (const ByteVec& chunk : c.chunks()) reader.receive(chunk, sink);
  EXPECT_EQ(sink.frames, c.frames);
  std::vector<std::string> got, want;
  for (const auto& r : testing::logs().take())
    if (r.level != log::Level::Trace) {
      EXPECT_EQ(r.target, "qz_device_sdk::proto::msg_parser");
      got.push_back(fmt::format("{} {}", static_cast<int>(r.level), r.message));
    }
  for (const auto& e : c.records) want.push_back(fmt::format("{} {}", static_cast<int>(e.level), e.message));
  EXPECT_EQ(got, want);
  EXPECT_EQ(reader.buffered().size(), c.buffered_after);
}

// Quoted buffers stop after 64 bytes and count the rest. So the 81920-byte run without a prefix
// reports 81920 - 64 = 81856 more, and 65 foreign bytes report 1 more.
constexpr auto E = log::Level::Error;
constexpr auto W = log::Level::Warn;

// 65535 payload bytes plus 13 bytes of header and checksum; 65535 is the most the two length bytes
// can state.
const ByteVec kBig = make_frame(MsgType::Uvo, 3, 1, filler(65535));  // 65548 bytes
// Byte 6 holds the low byte of the payload length, so adding 20 makes the header claim 22 payload
// bytes while only 2 follow. The 35-byte claim therefore swallows all 13 bytes of kU2 and 7 filler
// bytes. After the CRC16 fails, kU2 is found inside and the 20 filler bytes stay buffered with no
// warning.
const ByteVec kLongU1 = [] {  // kU1 claiming 20 more payload bytes than it carries
  ByteVec f = kU1;
  f[6] = static_cast<std::uint8_t>(f[6] + 20);
  return f;
}();
const ByteVec kRefused = make_frame(MsgType::Uvo, 9, 3, {1});
// The flipped bit at 30000 lies in the first 40000-byte chunk of its case. The error then quotes
// 64 bytes and counts 65548 - 64 = 65484 more.
const ByteVec kBadBig = flip_payload_bit(kBig, 30000);

// Buffer-limit arithmetic for the last cases. In the overflow case the second chunk is 5548 +
// 24452 = 30000 bytes, and 60000 + 30000 exceeds 81920, so the chunk and the pending frame are
// dropped. exactly_the_limit sends 60000 + 21920 = 81920, so the frame is found and 16372 filler
// bytes stay buffered. One byte more makes 21921, which is refused.
INSTANTIATE_TEST_SUITE_P(
    FrameReader, Resync,
    ::testing::Values(
        ResyncCase{"two_frames_in_one_chunk", MsgType::Uvo, [] { return Chunks{concat({kU1, kU2})}; },
                   {seen(MsgType::Uvo, kU1), seen(MsgType::Uvo, kU2)}, {}, 0},
        ResyncCase{"foreign_bytes_before_frame", MsgType::Uvo, [] { return Chunks{concat({{1, 2, 3}, kU1})}; },
                   {seen(MsgType::Uvo, kU1)},
                   {{W, "Found header at index: 3, unexpected_data: [1, 2, 3]"}}, 0},
        ResyncCase{"no_prefix_drops_all", MsgType::Uvo, [] { return Chunks{filler(20)}; }, {},
                   {{W, fmt::format("Proto header is mismatch, drop the message, buffer: {::02x}", filler(20))},
                    {W, "header_prefix: [90, 85, 86, 75, 2, 12]"}},
                   0},
        // A prefix cut by the chunk boundary is kept and completed by the next chunk.
        ResyncCase{"partial_prefix_at_chunk_end", MsgType::Uvo,
                   [] { return Chunks{concat({filler(20), slice(kU1, 0, 2)}), slice(kU1, 2)}; },
                   {seen(MsgType::Uvo, kU1)},
                   {{W, fmt::format("Proto header is mismatch, drop the message, buffer: {::02x}", filler(20))},
                    {W, "header_prefix: [90, 85, 86, 75, 2, 12]"}},
                   0},
        // A header still incomplete after the foreign bytes were dropped waits for its rest.
        ResyncCase{"incomplete_header_after_foreign_bytes", MsgType::Uvo,
                   [] { return Chunks{concat({{1, 2, 3, 4, 5}, slice(kU1, 0, 8)}), slice(kU1, 8)}; },
                   {seen(MsgType::Uvo, kU1)},
                   {{W, "Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"}}, 0},
        ResyncCase{"bad_crc16_then_frame", MsgType::Uvo,
                   [] { return Chunks{concat({flip_payload_bit(kU1, 11), kU2})}; }, {seen(MsgType::Uvo, kU2)},
                   {{E, crc16_failure(flip_payload_bit(kU1, 11))}, {E, "CRC verification failed"}}, 0},
        ResyncCase{"bad_crc32_then_frame", MsgType::Vorak,
                   [] { return Chunks{concat({flip_payload_bit(kV1, 9), kV1})}; }, {seen(MsgType::Vorak, kV1)},
                   {{E, "CRC32 verification failed, expected: " +
                            fmt::format("{:02x}", fmt::join(slice(kV1, kV1.size() - 4), "")) + ", calculated: " +
                            fmt::format("{:08x}", crc32_words(slice(flip_payload_bit(kV1, 9), 0, kV1.size() - 4)))},
                    {E, "CRC verification failed"}},
                   0},
        // The overlong frame swallows the next one until its checksum fails; resynchronising drops
        // only the prefix, so the frame inside is still found.
        ResyncCase{"bad_length_then_frame_inside", MsgType::Uvo,
                   [] { return Chunks{kLongU1, kU2, filler(20)}; }, {seen(MsgType::Uvo, kU2)},
                   {{E, crc16_failure(slice(concat({kLongU1, kU2, filler(20)}), 0, kLongU1.size() + 20))},
                    {E, "CRC verification failed"}},
                   20},
        // What a sender made long is quoted by its first 64 bytes and the count of the rest.
        ResyncCase{"bad_crc_of_the_largest_frame", MsgType::Uvo,
                   [] { return Chunks{slice(kBadBig, 0, 40000), slice(kBadBig, 40000)}; }, {},
                   {{E, fmt::format("CRC16 verification failed, expected: {:04x}, calculated: {:04x}, "
                                    "expected_length: 65548, buffer: {::02x} ... (65484 more bytes)",
                                    kBadBig[65546] | kBadBig[65547] << 8,
                                    crc16_modbus(slice(kBadBig, 0, 65546)), slice(kBadBig, 0, 64))},
                    {E, "CRC verification failed"}},
                   0},
        ResyncCase{"sixty_four_foreign_bytes_quoted_whole", MsgType::Uvo,
                   [] { return Chunks{concat({filler(64), kU1})}; }, {seen(MsgType::Uvo, kU1)},
                   {{W, fmt::format("Found header at index: 64, unexpected_data: {}", filler(64))}}, 0},
        ResyncCase{"sixty_five_foreign_bytes_leave_one_out", MsgType::Uvo,
                   [] { return Chunks{concat({filler(65), kU1})}; }, {seen(MsgType::Uvo, kU1)},
                   {{W, fmt::format("Found header at index: 65, unexpected_data: {} ... (1 more byte)", filler(64))}},
                   0},
        ResyncCase{"long_run_without_prefix", MsgType::Uvo, [] { return Chunks{filler(81920)}; }, {},
                   {{W, fmt::format("Proto header is mismatch, drop the message, buffer: {::02x} ... (81856 more bytes)",
                                    filler(64))},
                    {W, "header_prefix: [90, 85, 86, 75, 2, 12]"}},
                   0},
        ResyncCase{"bad_crc_then_partial_prefix", MsgType::Uvo,
                   [] { return Chunks{concat({flip_payload_bit(kU1, 11), slice(kU2, 0, 3)}), slice(kU2, 3)}; },
                   {seen(MsgType::Uvo, kU2)},
                   {{E, crc16_failure(flip_payload_bit(kU1, 11))}, {E, "CRC verification failed"}}, 0},
        ResyncCase{"refused_frame_then_frame", MsgType::Uvo, [] { return Chunks{concat({kRefused, kU1})}; },
                   {seen(MsgType::Uvo, kU1)}, {{E, "Failed to parse message, error: InvalidModule(Uvo, 9, 3)"}}, 0},
        ResyncCase{"overflow_drops_pending_frame_and_chunk", MsgType::Uvo,
                   [] { return Chunks{slice(kBig, 0, 60000), concat({slice(kBig, 60000), filler(30000 - 5548)})}; }, {},
                   {{E, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 60000, data len: 30000"}}, 0},
        ResyncCase{"exactly_the_limit_is_accepted", MsgType::Uvo,
                   [] { return Chunks{slice(kBig, 0, 60000), concat({slice(kBig, 60000), filler(81920 - kBig.size())})}; },
                   {seen(MsgType::Uvo, kBig)}, {}, 81920 - 65548},
        ResyncCase{"one_byte_over_the_limit", MsgType::Uvo,
                   [] { return Chunks{slice(kBig, 0, 60000), concat({slice(kBig, 60000), filler(81921 - kBig.size())})}; },
                   {}, {{E, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 60000, data len: 21921"}}, 0},
        ResyncCase{"oversized_single_chunk", MsgType::Uvo, [] { return Chunks{filler(81921)}; }, {},
                   {{E, "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 0, data len: 81921"}}, 0},
        ResyncCase{"empty_chunk_keeps_pending_frame", MsgType::Uvo,
                   [] { return Chunks{slice(kU1, 0, 14), ByteVec{}, slice(kU1, 14)}; }, {seen(MsgType::Uvo, kU1)},
                   {{E, "Data should not be empty"}}, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// kU1 is 15 bytes (2 of payload plus 13 of header and checksum), so 14 bytes leave one missing but
// already give the reader the full length. The empty chunk must leave both that length and the
// buffer untouched.
TEST(FrameReader, EmptyChunkChangesNothing) {
  RecordingSink sink;
  FrameReader reader(MsgType::Uvo);
  reader.receive(slice(kU1, 0, 14), sink);
  ASSERT_EQ(reader.expected_length(), kU1.size());
  reader.receive({}, sink);
  EXPECT_EQ(reader.expected_length(), kU1.size());
  EXPECT_EQ(reader.buffered().size(), 14u);
}

// Two frames in one chunk produce exactly one "parsing next message" record, logged for the frame
// that follows the first.
TEST(FrameReader, TracesEachFollowingFrame) {
  RecordingSink sink;
  FrameReader reader(MsgType::Uvo);
  testing::logs().clear();
  reader.receive(concat({kU1, kU2}), sink);
  int next = 0;
  for (const auto& r : testing::logs().take()) next += r.message == "parsing next message";
  EXPECT_EQ(next, 1);
  EXPECT_EQ(sink.frames.size(), 2u);
}

// One frame cut into three chunks at every pair of points is handed on once, with the last byte.
TEST(FrameReader, FrameSplitAnywhereArrivesOnce) {
  for (MsgType type : {MsgType::Uvo, MsgType::Vorak}) {
    const ByteVec f = make_frame(type, type == MsgType::Uvo ? 3 : 2, type == MsgType::Uvo ? 1 : 3, {1, 2, 3, 4, 5});
    // a runs from 1 to size - 1 and b from a, so each chunk sent is non-empty. When b equals a the
    // middle chunk is skipped, since an empty chunk logs an error, and the last chunk always holds
    // at least the final byte.
    for (std::size_t a = 1; a < f.size(); ++a) {
      for (std::size_t b = a; b < f.size(); ++b) {
        RecordingSink sink;
        FrameReader reader(type);
        reader.receive(slice(f, 0, a), sink);
        if (b > a) reader.receive(slice(f, a, b), sink);
        // Nothing may be handed on before the final byte arrives.
        ASSERT_TRUE(sink.frames.empty()) << a << " " << b;
        reader.receive(slice(f, b), sink);
        ASSERT_EQ(sink.frames, std::vector{seen(type, f)}) << a << " " << b;
      }
    }
  }
}

// Valid frames among false claims (kit headers claiming up to 64 KiB, back to back or alone),
// foreign bytes and damaged frames, fed in pieces that always fit beside an unfinished frame: every
// valid frame is handed on once, in order. The checksums of frames that start inside one that
// failed come from the reader's marks; debug builds check each against the frame's bytes.
TEST(FrameReader, EveryFrameAmongFalseClaimsIsFound) {
  // The fixed seed makes every round's stream the same on each run.
  std::mt19937 rng(36);
  const auto below = [&](std::uint32_t n) { return static_cast<std::size_t>(rng() % n); };
  // A bare header with the given 16-bit length at bytes 6 and 7 and nothing after it. The reader
  // must wait for bytes that turn out to belong to later pieces.
  const auto claim = [](std::size_t length) {
    return ByteVec{'Z', 'U', 'V', 'K', 2, 12, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                   3, 1, 0};
  };
  for (int round = 0; round < 4; ++round) {
    ByteVec stream;
    std::vector<SeenFrame> want;
    while (stream.size() < 60000) {
      ByteVec piece;
      // Case 1 piles up to 30 claims of up to 65535 bytes each, case 3 adds foreign bytes, and the
      // default case adds a frame with a flipped bit. Only case 0 adds a frame to want.
      switch (below(5)) {
        case 0:
          piece = make_frame(MsgType::Uvo, 3, 1, filler(below(300), static_cast<std::uint8_t>(rng())));
          want.push_back(seen(MsgType::Uvo, piece));
          break;
        case 1:
          for (std::size_t n = 1 + below(30); n > 0; --n) piece = concat({piece, claim(below(65536))});
          break;
        case 2:
          piece = claim(below(64));  // ends within the next few pieces
          break;
        case 3:
          piece = filler(1 + below(100), static_cast<std::uint8_t>(rng()));
          break;
        default:
          piece = flip_payload_bit(make_frame(MsgType::Uvo, 3, 1, filler(1 + below(200))), 11);
      }
      stream = concat({stream, piece});
    }
    // The longest claim spans 65535 payload bytes plus 13, so this 65548-byte tail lets it reach
    // its checksum and fail.
    stream = concat({stream, filler(65548)});  // every claim ends

    RecordingSink sink;
    FrameReader reader(MsgType::Uvo);
    for (std::size_t at = 0; at < stream.size();) {
      // Each chunk is a random size from 1 up to fitting_chunk of the layout, so it never
      // overflows the buffer beside an unfinished frame. n is clipped at the end of the stream.
      const std::size_t n = std::min(stream.size() - at, 1 + below(static_cast<std::uint32_t>(fitting_chunk(reader.layout()))));
      reader.receive(slice(stream, at, at + n), sink);
      at += n;
    }
    EXPECT_EQ(sink.frames, want) << "round " << round;
  }
  // The run logs many records; clearing them here keeps them out of the next test's capture.
  testing::logs().clear();
}

}  // namespace
}  // namespace qz
