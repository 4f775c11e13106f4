/*
 * Pins down the bootloader frame format: each command builder's exact bytes, the 64-byte limit on
 * a frame's data, how parse_dfu_response reads or refuses one response, and how DfuFrameAssembler
 * cuts a byte stream into frames. A frame is 0xA5, a device id, a length L, then L data bytes
 * starting with the command, then a checksum that is the low byte of the sum of every byte before
 * it. Its size is therefore L + 4. The assembler tests feed bytes with feed(), then drain frames
 * with next() and read discarded noise with take_dropped().
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/vorak/dfu_cmd_builder.h"
#include "utils/panic.h"

namespace qz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One builder call and the exact frame it must return; name becomes the test's suffix.
struct GoldenCase {
  const char* name;
  std::function<Bytes()> build;
  Bytes frame;
};

class DfuGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(DfuGolden, Bytes) { EXPECT_EQ(GetParam().build(), GetParam().frame); }

// Offsets and sizes travel as three big-endian bytes: 0x0102F4 gives 01 02 F4, and 0x01000005
// keeps only 00 00 05. As a checksum example, device_info's A5+01+01+F0 sums to 0x197, whose low
// byte 0x97 ends the frame. Exit codes are one data byte: 0x04 for kExitStartRefused, 0x03 for
// kExitLoadFailed.
INSTANTIATE_TEST_SUITE_P(
    Commands, DfuGolden,
    ::testing::Values(
        GoldenCase{"device_info", [] { return build_device_info_cmd(1); }, {0xA5, 0x01, 0x01, 0xF0, 0x97}},
        GoldenCase{"start_upgrade", [] { return build_start_upgrade_cmd(1, 0x0102F4); },
                   {0xA5, 0x01, 0x07, 0xF1, 0x01, 0x02, 0xF4, 0x3B, 0x91, 0x3C, 0x9D}},
        // Only the low 24 bits of a size of 16 MiB or more travel.
        GoldenCase{"start_upgrade_24_bit_size", [] { return build_start_upgrade_cmd(2, 0x01000005); },
                   {0xA5, 0x02, 0x07, 0xF1, 0x00, 0x00, 0x05, 0x3B, 0x91, 0x3C, 0xAC}},
        GoldenCase{"transfer_data", [] { return build_transfer_data_cmd(1, 0x00123C, Bytes{0xDE, 0xAD}); },
                   {0xA5, 0x01, 0x06, 0xF2, 0x00, 0x12, 0x3C, 0xDE, 0xAD, 0x77}},
        GoldenCase{"transfer_done", [] { return build_transfer_done_cmd(1, 0x12345678); },
                   {0xA5, 0x01, 0x05, 0xF3, 0x12, 0x34, 0x56, 0x78, 0xB2}},
        GoldenCase{"exit_start_refused", [] { return build_exit_upgrade_cmd(1, kExitStartRefused); },
                   {0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}},
        GoldenCase{"exit_load_failed", [] { return build_exit_upgrade_cmd(7, kExitLoadFailed); },
                   {0xA5, 0x07, 0x02, 0xF4, 0x03, 0xA5}}),
    [](const auto& i) { return std::string(i.param.name); });

// The 68 bytes are 4 of framing plus the 64-byte data limit. A transfer frame's data is its
// command, three offset bytes and the chunk, so a full chunk fills the limit exactly; one more
// data byte makes build_dfu_frame throw Panic.
TEST(DfuFrames, FullChunkIsTheLongestFrameAndMoreDataIsRefused) {
  EXPECT_EQ(build_transfer_data_cmd(1, 0, Bytes(kDfuChunkSize, 0x55)).size(), 68u);
  EXPECT_EQ(build_dfu_frame(Bytes(64, 0), 1).size(), 68u);
  try {
    build_dfu_frame(Bytes(65, 0), 1);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "DATA length exceeds 64 bytes");
  }
}

// The response with its checksum appended.
Bytes reply(Bytes head) {
  // Appends the low byte of the sum of all bytes, so cases need not work the checksum out by hand.
  std::uint8_t s = 0;
  for (std::uint8_t b : head) s = static_cast<std::uint8_t>(s + b);
  head.push_back(s);
  return head;
}

// Renders a parsed reply as its command, device id and main field, or as "error: " plus the
// message, so each case compares one string; each DfuResponse alternative has its own if constexpr
// branch.
std::string show(const Result<DfuResponse>& r) {
  if (!r) return "error: " + r.error().message;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        const std::string id = std::to_string(v.device_id);
        if constexpr (std::is_same_v<T, DeviceInfoReply>) return "info " + id + " " + v.firmware_version + " " + v.hardware_version;
        if constexpr (std::is_same_v<T, StartUpgradeReply>) return "start " + id + " " + std::to_string(v.status);
        if constexpr (std::is_same_v<T, TransferDataReply>) return "data " + id + " " + std::to_string(v.next_offset);
        if constexpr (std::is_same_v<T, TransferDoneReply>) return "done " + id + " " + std::to_string(v.status);
        if constexpr (std::is_same_v<T, ExitUpgradeReply>) return "exit " + id + " " + std::to_string(v.status);
      },
      *r);
}

struct ParseCase {
  const char* name;
  Bytes frame;
  std::string expect;
};

class DfuParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DfuParse, Response) { EXPECT_EQ(show(parse_dfu_response(GetParam().frame)), GetParam().expect); }

// device_info's six data bytes become the versions 1.2.3 and 4.5.6. The length byte must account
// for the whole buffer: two glued frames or a cut one are a Length mismatch, while data beyond
// what a command needs is ignored. A length of 0 is refused here, although the assembler passes
// such a frame on.
INSTANTIATE_TEST_SUITE_P(
    Responses, DfuParse,
    ::testing::Values(
        ParseCase{"device_info", {0xA5, 0x0A, 0x07, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xBB}, "info 10 1.2.3 4.5.6"},
        ParseCase{"start_success", {0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99}, "start 1 0"},
        ParseCase{"transfer_data", {0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8}, "data 1 60"},
        ParseCase{"transfer_data_24_bit", reply({0xA5, 0x01, 0x04, 0xF2, 0xFF, 0xFF, 0xFF}), "data 1 16777215"},
        ParseCase{"transfer_done", reply({0xA5, 0x01, 0x02, 0xF3, 0x02}), "done 1 2"},
        ParseCase{"exit", reply({0xA5, 0x03, 0x02, 0xF4, 0x00}), "exit 3 0"},
        ParseCase{"extra_payload_ignored", reply({0xA5, 0x01, 0x03, 0xF1, 0x01, 0x77}), "start 1 1"},
        ParseCase{"too_short", {0xA5, 0x01, 0x00}, "error: Response too short"},
        ParseCase{"bad_header", reply({0xA4, 0x01, 0x02, 0xF1, 0x00}), "error: Invalid frame header"},
        ParseCase{"two_in_one", {0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
                  "error: Length mismatch"},
        ParseCase{"part_of_one", {0xA5, 0x01, 0x02, 0xF1, 0x00}, "error: Length mismatch"},
        ParseCase{"checksum", {0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98}, "error: Checksum mismatch"},
        ParseCase{"no_data", {0xA5, 0x01, 0x00, 0xA6}, "error: No data in response"},
        ParseCase{"unknown_command", reply({0xA5, 0x01, 0x02, 0xF5, 0x00}), "error: Unknown command type"},
        ParseCase{"short_device_info", reply({0xA5, 0x01, 0x06, 0xF0, 1, 2, 3, 4, 5}), "error: Invalid device info response"},
        ParseCase{"short_start", reply({0xA5, 0x01, 0x01, 0xF1}), "error: Invalid start upgrade response"},
        ParseCase{"short_transfer_data", reply({0xA5, 0x01, 0x03, 0xF2, 0x00, 0x3C}), "error: Invalid transfer data response"},
        ParseCase{"short_transfer_done", reply({0xA5, 0x01, 0x01, 0xF3}), "error: Invalid transfer done response"},
        ParseCase{"short_exit", reply({0xA5, 0x01, 0x01, 0xF4}), "error: Invalid exit upgrade response"}),
    [](const auto& i) { return std::string(i.param.name); });

// Calls next() until it yields nothing, collecting every complete frame the assembler holds.
std::vector<Bytes> drain(DfuFrameAssembler& a) {
  std::vector<Bytes> out;
  while (auto f = a.next()) out.push_back(std::move(*f));
  return out;
}

// Three well-formed responses of 11, 6 and 8 bytes, each with a different command.
const Bytes kInfo{0xA5, 0x0A, 0x07, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xBB};
const Bytes kStart{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99};
const Bytes kData{0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8};

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every pair of cut points over the 25-byte stream, empty pieces included (351 splits), must give
// the same three frames, drop nothing and leave nothing buffered.
TEST(DfuAssembler, EverySplitOfThreeGluedFramesGivesTheThreeFrames) {
  const Bytes stream = joined({kInfo, kStart, kData});
  for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
      DfuFrameAssembler a;
      std::vector<Bytes> got;
      for (auto [from, to] : {std::pair{std::size_t{0}, cut1}, {cut1, cut2}, {cut2, stream.size()}}) {
        a.feed(std::span(stream).subspan(from, to - from));
        for (Bytes& f : drain(a)) got.push_back(std::move(f));
      }
      ASSERT_EQ(got, (std::vector<Bytes>{kInfo, kStart, kData})) << "cuts " << cut1 << " " << cut2;
      EXPECT_TRUE(a.take_dropped().empty());
      EXPECT_EQ(a.buffered(), 0u);
    }
  }
}

// dropped lists, in order, the bytes the assembler discarded as noise.
struct NoiseCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> frames;
  Bytes dropped;
};

class DfuAssemblerNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(DfuAssemblerNoise, FramesAndDroppedBytes) {
  const NoiseCase& c = GetParam();
  DfuFrameAssembler a;
  a.feed(c.stream);
  EXPECT_EQ(drain(a), c.frames);
  EXPECT_EQ(a.take_dropped(), c.dropped);
}

// The stray header's length byte announces 255 data bytes. In the bad-checksum case, resuming at
// the failed frame's second byte finds no other 0xA5, so all six bytes are dropped. In
// incomplete_kept only 0x11 is dropped; the started frame stays buffered.
INSTANTIATE_TEST_SUITE_P(
    Noise, DfuAssemblerNoise,
    ::testing::Values(
        NoiseCase{"bytes_before", joined({{0x00, 0xFF, 0x13}, kStart}), {kStart}, {0x00, 0xFF, 0x13}},
        // A stray header announcing a long frame does not hold up the answer that follows it.
        NoiseCase{"stray_header_with_long_length", joined({{0xA5, 0x00, 0xFF}, kStart}), {kStart}, {0xA5, 0x00, 0xFF}},
        // A complete frame whose checksum fails is noise; reading resumes at its second byte.
        NoiseCase{"bad_checksum_then_good", joined({{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98}, kData}), {kData},
                  {0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98}},
        NoiseCase{"incomplete_kept", {0x11, 0xA5, 0x01, 0x04, 0xF2}, {}, {0x11}},
        NoiseCase{"empty_frame_is_a_frame", joined({{0xA5, 0x01, 0x00, 0xA6}, kStart}), {{0xA5, 0x01, 0x00, 0xA6}, kStart}, {}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz
