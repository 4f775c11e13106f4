// The two transfer protocols as their cores see them: answers in, steps out, no port.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/frame_reader.h"
#include "proto/parsed_message.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "utils/crc.h"
#include "vorak/device_ota.h"
#include "vorak/dfu_transfer.h"

namespace qz::vorak {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

// Fills a shared buffer of n bytes where byte i is (i * 7 + 3) mod 256, so i = 40 gives 283 - 256
// = 27. Because 7 is odd, the 256 positions of any window hold 256 different values. A chunk taken
// from a wrong offset therefore differs from the image unless the error is a multiple of 256.
ImageBytes image_of(std::size_t n) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// An image the OTA exchange reads from memory.
OtaImage ota_image(ImageBytes bytes, std::uint32_t size, std::uint32_t crc, std::uint32_t version) {
  // The lambda copies the shared pointer, so the image stays alive for as long as the exchange
  // keeps the reader. A read that would run past the buffer fails with an Error instead of
  // copying.
  auto read = [bytes](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    if (offset + out.size() > bytes->size()) return Error("unexpected end of file");
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  };
  return OtaImage{std::move(read), size, crc, version};
}

// Gives an empty text for any action it does not know, including WriteBytes, which the callers
// format themselves.
std::string show_state_or_progress(const DfuAction& a) {
  if (auto* s = std::get_if<ReportState>(&a)) return fmt::format("state {}", s->state);
  if (auto* p = std::get_if<ReportProgress>(&a)) return fmt::format("progress {}", p->fraction);
  if (auto* d = std::get_if<Pause>(&a)) return fmt::format("pause {}", d->duration.count());
  return "";
}

// ---- bootloader frames ----

Bytes reply(Bytes head) {
  // The check byte is the sum of every byte of the head, wrapped to 8 bits. For start_reply(0)
  // that is 0xA5 + 0x01 + 0x02 + 0xF1 + 0x00 = 409, which wraps to 0x99.
  std::uint8_t s = 0;
  for (std::uint8_t b : head) s = static_cast<std::uint8_t>(s + b);
  head.push_back(s);
  return head;
}
// The third byte counts the type byte and the payload: here 0xF0 plus six payload bytes give 7,
// and the whole reply is 7 + 4 = 11 bytes.
Bytes info_reply(std::uint8_t id) { return reply({0xA5, id, 0x07, 0xF0, 1, 2, 3, 4, 5, 6}); }
Bytes start_reply(std::uint8_t status) { return reply({0xA5, 0x01, 0x02, 0xF1, status}); }
// The next offset the hand wants goes out as 24 bits, high byte first, so 60 becomes 00 00 3C.
// `id` is the device number the answer comes from.
Bytes data_reply(std::uint32_t next, std::uint8_t id = 1) {
  return reply({0xA5, id, 0x04, 0xF2, std::uint8_t(next >> 16), std::uint8_t(next >> 8), std::uint8_t(next)});
}
Bytes done_reply(std::uint8_t status) { return reply({0xA5, 0x01, 0x02, 0xF3, status}); }
Bytes exit_reply(std::uint8_t status) { return reply({0xA5, 0x01, 0x02, 0xF4, status}); }

// A written command as text; the bytes of a chunk are checked against the image.
std::string show_command(const Bytes& f, const std::vector<std::uint8_t>& image) {
  // Sums every byte except the last, which is the check byte that the sum is compared with.
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < f.size(); ++i) sum = static_cast<std::uint8_t>(sum + f[i]);
  // A command is accepted only if it has at least five bytes, the 0xA5 head, a length byte equal
  // to the size minus four (head, id, length and check byte), and a matching check byte.
  if (f.size() < 5 || f[0] != 0xA5 || f[2] + 4u != f.size() || sum != f.back()) return "malformed";
  const std::string at = "@" + std::to_string(f[1]);
  // Reads a 24-bit big-endian number starting at byte i.
  auto u24 = [&](std::size_t i) { return std::uint32_t(f[i]) << 16 | std::uint32_t(f[i + 1]) << 8 | f[i + 2]; };
  switch (f[3]) {
    case 0xF0: return "info" + at;
    case 0xF1: return fmt::format("start{} size={} pwd={:02x}{:02x} chunk={}", at, u24(4), f[7], f[8], f[9]);
    case 0xF2: {
      const std::uint32_t offset = u24(4);
      // The chunk is everything after the 24-bit offset at bytes 4 to 6, up to the check byte.
      const Bytes chunk(f.begin() + 7, f.end() - 1);
      // The range check comes before std::equal so that a chunk ending past the image is reported
      // as MISMATCH rather than read out of bounds.
      const bool same = offset + chunk.size() <= image.size() &&
                        std::equal(chunk.begin(), chunk.end(), image.begin() + offset);
      return fmt::format("data{} {}+{}{}", at, offset, chunk.size(), same ? "" : " MISMATCH");
    }
    case 0xF3:
      // The image CRC is sent as 32 bits, high byte first, in bytes 4 to 7.
      return fmt::format("done{} crc={:08x}", at, std::uint32_t(f[4]) << 24 | std::uint32_t(f[5]) << 16 |
                                                   std::uint32_t(f[6]) << 8 | f[7]);
    case 0xF4: return fmt::format("exit{} {}", at, f[4]);
  }
  return "unknown";
}

// Turns one receive() result into texts in order. Writes are decoded as bootloader commands and
// checked against `image`; every other action becomes a state, progress or pause text.
Texts show(const DfuActions& actions, const std::vector<std::uint8_t>& image) {
  Texts out;
  for (const DfuAction& a : actions) {
    if (auto* w = std::get_if<WriteBytes>(&a))
      out.push_back(show_command(w->bytes, image));
    else
      out.push_back(show_state_or_progress(a));
  }
  return out;
}

// One turn of a dialogue: the bytes the hand sends and the texts expected from the transfer's
// answer to them.
struct Step {
  Bytes in;
  Texts out;
};

// Feeds each step's bytes to receive() in turn. On a mismatch it names the step index, so a
// failure shows which turn went wrong.
void run_dialogue(DfuFrameTransfer& t, const std::vector<std::uint8_t>& image, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(show(t.receive(steps[i].in), image), steps[i].out) << "step " << i;
}

// Progress is the end of the chunk just written divided by the image size. The second chunk, 60 +
// 40 = 100 of 100 bytes, therefore reports 1, while the first chunk, sent right after Started,
// reports nothing.
TEST(DfuFrameTransfer, WholeDialogueWithAPaddedLastChunk) {
  const ImageBytes image = image_of(100);
  DfuFrameTransfer t(1, image);
  // Before any answer arrives, the transfer already has its Device Info command ready and is in
  // Starting.
  EXPECT_EQ(show_command(t.first_command(), *image), "info@1");
  EXPECT_EQ(t.state(), DfuState::Starting);
  run_dialogue(t, *image,
               {
                   {info_reply(1), {"start@1 size=100 pwd=3b91 chunk=60"}},
                   {start_reply(0), {"state Started", "data@1 0+60"}},
                   {data_reply(60), {"data@1 60+40", "state Transfer", "progress 1"}},
                   {data_reply(100), {fmt::format("done@1 crc={:08x}", crc32_words(*image))}},
                   {done_reply(0), {"state Completed"}},
               });
  EXPECT_TRUE(t.finished());
  // Five answers are counted, one for each step of the dialogue.
  EXPECT_EQ(t.answers(), 5u);
}

// 61 bytes make one full 60-byte chunk plus a single byte, so the last chunk is 60+1.
TEST(DfuFrameTransfer, SmallestImageEndsWithAOneByteChunkAndAZeroExtendedCrc) {
  const ImageBytes image = image_of(61);
  DfuFrameTransfer t(1, image);
  Bytes padded = *image;
  padded.resize(64, 0);  // the last group of one byte, zero-extended to a word
  run_dialogue(t, *image,
               {
                   {start_reply(0), {"state Started", "data@1 0+60"}},
                   {data_reply(60), {"data@1 60+1", "state Transfer", "progress 1"}},
                   {data_reply(61), {fmt::format("done@1 crc={:08x}", crc32_words(padded))}},
               });
}

// No Start Upgrade answer is fed here: the hand's first data request alone moves the transfer to
// Transfer.
TEST(DfuFrameTransfer, HandChoosesTheOffsetsAndTransferDoneGoesToTheAnsweringDevice) {
  const ImageBytes image = image_of(200);
  DfuFrameTransfer t(1, image);
  // Progress follows whatever offset the hand names: 120 + 60 = 180 of 200 gives 0.9, and then 60
  // + 60 = 120 of 200 gives 0.6. An offset beyond the image ends the data and sends Transfer Done
  // to device 10, the one that answered.
  run_dialogue(t, *image,
               {
                   // A repeat of the first chunk is a transfer step without progress.
                   {data_reply(0), {"data@1 0+60", "state Transfer"}},
                   {data_reply(120), {"data@1 120+60", "progress 0.9"}},
                   {data_reply(60), {"data@1 60+60", "progress 0.6"}},
                   {data_reply(0xFFFFFF, 10), {fmt::format("done@10 crc={:08x}", crc32_words(*image))}},
               });
}

TEST(DfuFrameTransfer, AnswersSplitAndGluedAreEachHandledOnce) {
  const ImageBytes image = image_of(100);
  DfuFrameTransfer t(1, image);
  // Two answers glued together; the test then cuts them after the third byte so the first reply
  // arrives split.
  const Bytes both = testing::concat({info_reply(1), start_reply(0)});
  // Three bytes do not complete a reply, so nothing is done yet. The rest completes the Device
  // Info reply and also carries the whole Start Upgrade reply, and both are answered in one call.
  EXPECT_EQ(show(t.receive(std::span(both).first(3)), *image), Texts{});
  EXPECT_EQ(show(t.receive(std::span(both).subspan(3)), *image),
            (Texts{"start@1 size=100 pwd=3b91 chunk=60", "state Started", "data@1 0+60"}));
}

// A Device Info reply during the transfer sends the state back to Starting and Start Upgrade out
// again. The following Start Upgrade reply restarts the data at offset 0.
TEST(DfuFrameTransfer, DeviceInfoMidTransferStartsOver) {
  const ImageBytes image = image_of(100);
  DfuFrameTransfer t(1, image);
  run_dialogue(t, *image,
               {
                   {start_reply(0), {"state Started", "data@1 0+60"}},
                   {data_reply(60), {"data@1 60+40", "state Transfer", "progress 1"}},
                   {info_reply(1), {"state Starting", "start@1 size=100 pwd=3b91 chunk=60"}},
                   {start_reply(0), {"state Started", "data@1 0+60"}},
               });
}

// One way a dialogue ends: the answers to feed, the steps expected from the last of them only, and
// the state and finished flag after all of them.
struct EndCase {
  const char* name;
  std::vector<Bytes> answers;
  Texts last;
  DfuState state;
  bool finished;
};

class DfuFrameEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(DfuFrameEnds, LastStepsAndState) {
  const ImageBytes image = image_of(100);
  DfuFrameTransfer t(1, image);
  Texts last;
  // Only the result of the final answer is kept, so `last` shows what that answer did.
  for (const Bytes& a : GetParam().answers) last = show(t.receive(a), *image);
  EXPECT_EQ(last, GetParam().last);
  EXPECT_EQ(t.state(), GetParam().state);
  EXPECT_EQ(t.finished(), GetParam().finished);
  // Nothing is done once the transfer has ended.
  if (t.finished()) EXPECT_TRUE(t.receive(start_reply(0)).empty());
}

// A Start Upgrade refusal, status 1 or 2, is met with Exit Upgrade carrying 4 and does not end the
// transfer; only an answer to Exit Upgrade ends it, with any status. A four-byte frame with a zero
// length byte and a correct check byte holds no type byte and is passed over.
INSTANTIATE_TEST_SUITE_P(
    Ends, DfuFrameEnds,
    ::testing::Values(
        EndCase{"password_refused", {start_reply(1)}, {"exit@1 4"}, DfuState::Starting, false},
        EndCase{"start_failed", {start_reply(2)}, {"exit@1 4"}, DfuState::Starting, false},
        EndCase{"exit_answered", {start_reply(1), exit_reply(0)}, {"state Aborted"}, DfuState::Aborted, true},
        EndCase{"exit_answered_any_status", {exit_reply(9)}, {"state Aborted"}, DfuState::Aborted, true},
        EndCase{"image_refused", {start_reply(0), done_reply(1)}, {"state Aborted"}, DfuState::Aborted, true},
        EndCase{"image_taken", {start_reply(0), done_reply(0)}, {"state Completed"}, DfuState::Completed, true},
        EndCase{"no_data_frame_ignored", {{0xA5, 0x01, 0x00, 0xA6}}, {}, DfuState::Starting, false}),
    [](const auto& i) { return std::string(i.param.name); });

// The Error records of the last answers.
Texts errors() {
  Texts out;
  for (const auto& r : testing::logs().take())
    if (r.level == log::Level::Error) out.push_back(r.message);
  return out;
}

// `times` copies of one answer, for hands that repeat themselves.
std::vector<Bytes> repeat(const Bytes& answer, int times) { return std::vector<Bytes>(std::size_t(times), answer); }
// Concatenates answer lists in the order given.
std::vector<Bytes> join(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The data answers of a hand that goes through a 300-byte image chunk by chunk, from `from` on.
std::vector<Bytes> onwards(std::uint32_t from) {
  std::vector<Bytes> out;
  // For from = 60 this yields the answers for 60, 120, 180, 240 and 300; the last one asks past
  // the 300-byte image and so leads to Transfer Done.
  for (std::uint32_t next = from; next <= 300; next += 60) out.push_back(data_reply(next));
  return out;
}
// A hand that asks for each new chunk of an image of `size` bytes, then again for the (at most)
// five before it: never more than five resends in a row, yet the image goes out about six times.
std::vector<Bytes> each_chunk_with_the_five_before_it(std::uint32_t size) {
  std::vector<Bytes> out;
  // k runs while k * 60 < size, so a 1200-byte image gives k = 1 to 19. Each new chunk k is
  // followed by the chunks from max(k - 5, 0) to k - 1, which is never more than five resends in a
  // row.
  for (std::uint32_t k = 1; k * 60 < size; ++k) {
    out.push_back(data_reply(k * 60));
    for (std::uint32_t back = k > 5 ? k - 5 : 0; back < k; ++back) out.push_back(data_reply(back * 60));
  }
  return out;
}

// One looping or recovering hand: its answers, the state it must end in, every Error record it
// must cause, and the image size, 300 bytes unless given.
struct LoopCase {
  const char* name;
  std::vector<Bytes> answers;
  DfuState state;
  Texts errors;  // the Error records of the whole dialogue
  std::size_t image = 300;
};

class DfuFrameLoops : public ::testing::TestWithParam<LoopCase> {};

// Fed one answer at a time: nothing is done once the transfer has ended.
TEST_P(DfuFrameLoops, BoundedOrCompleted) {
  // Records are cleared after the transfer is built, so only the records of the dialogue itself
  // are compared.
  const ImageBytes image = image_of(GetParam().image);
  DfuFrameTransfer t(1, image);
  testing::logs().clear();
  for (const Bytes& a : GetParam().answers) {
    // The finished flag is read before each answer: an answer that arrives after the end must
    // produce no steps, while the answer that ends the transfer may still produce its own.
    const bool ended = t.finished();
    const DfuActions steps = t.receive(a);
    if (ended) EXPECT_TRUE(steps.empty());
  }
  EXPECT_EQ(t.state(), GetParam().state);
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(errors(), GetParam().errors);
}

// A sixth request in a row for data already answered for aborts, and five do not. Four Device Info
// replies are the first start plus three restarts and complete, while five abort. For 1200 bytes
// the limit is 4 × 1200 = 4800, so the abort comes at 4860, the first 60-byte total past it. A
// fourth Start Upgrade refusal aborts, so three refusals followed by an Exit Upgrade answer abort
// with no Error record.
INSTANTIATE_TEST_SUITE_P(
    Loops, DfuFrameLoops,
    ::testing::Values(
        LoopCase{"offset_zero_for_ever",
                 join({{start_reply(0)}, repeat(data_reply(0), 20)}), DfuState::Aborted,
                 {"DFU aborted: the hand asked 6 times in a row for data it had already answered for, offset: 0"}},
        LoopCase{"one_chunk_resent_five_times_completes",
                 join({{start_reply(0), data_reply(60)}, repeat(data_reply(60), 5), onwards(120), {done_reply(0)}}),
                 DfuState::Completed, {}},
        LoopCase{"rewound_by_five_chunks_completes",
                 join({{start_reply(0), data_reply(60), data_reply(120), data_reply(180), data_reply(240)}, onwards(0),
                       {done_reply(0)}}),
                 DfuState::Completed, {}},
        LoopCase{"transfer_done_asked_for_ever",
                 join({{start_reply(0)}, onwards(60), repeat(data_reply(300), 20)}), DfuState::Aborted,
                 {"DFU aborted: the hand asked 6 times in a row for data it had already answered for, offset: 300"}},
        LoopCase{"device_info_for_ever", repeat(info_reply(1), 20), DfuState::Aborted,
                 {"DFU aborted: the bootloader restarted the update 4 times"}},
        LoopCase{"three_restarts_then_completes",
                 join({repeat(info_reply(1), 4), {start_reply(0)}, onwards(60), {done_reply(0)}}), DfuState::Completed,
                 {}},
        // Device Info after every command: each restart may resend the chunks already answered for.
        LoopCase{"restart_after_every_chunk",
                 join({{info_reply(1), start_reply(0), data_reply(60), info_reply(1), start_reply(0), data_reply(60),
                        info_reply(1), start_reply(0), data_reply(60), info_reply(1), start_reply(0), data_reply(60),
                        info_reply(1)}}),
                 DfuState::Aborted, {"DFU aborted: the bootloader restarted the update 4 times"}},
        LoopCase{"image_sent_more_than_four_times",
                 join({{start_reply(0)}, each_chunk_with_the_five_before_it(1200)}), DfuState::Aborted,
                 {"DFU aborted: 4860 image bytes sent for an image of 1200 bytes, more than 4 times its size"}, 1200},
        // Every Exit Upgrade answered with the refusal again: three Exit Upgrades, then the end.
        LoopCase{"start_refused_for_ever", repeat(start_reply(1), 20), DfuState::Aborted,
                 {"DFU aborted: the bootloader refused Start Upgrade 4 times"}},
        LoopCase{"start_refused_three_times_then_exit_answered",
                 join({repeat(start_reply(2), 3), {exit_reply(0)}}), DfuState::Aborted, {}}),
    [](const auto& i) { return std::string(i.param.name); });

// The frame's check byte is right (0xA5 + 0x01 + 0x01 + 0xF7 wraps to 0x9E), so the type 0xF7 is
// what is refused. It gives no steps, is not counted as an answer, and is logged with its bytes.
TEST(DfuFrameTransfer, InvalidResponseIsLoggedAndIsNoAnswer) {
  DfuFrameTransfer t(1, image_of(100));
  testing::logs().clear();
  EXPECT_TRUE(t.receive(Bytes{0xA5, 0x01, 0x01, 0xF7, 0x9E}).empty());
  EXPECT_EQ(t.answers(), 0u);
  bool logged = false;
  for (const auto& r : testing::logs().take())
    logged |= r.level == log::Level::Error && r.message == "Invalid DFU response: Unknown command type, frame: [a5, 01, 01, f7, 9e]";
  EXPECT_TRUE(logged);
}

// Noise before an answer is told with the first bytes of it, however much the hand sends.
TEST(DfuFrameTransfer, NoiseIsToldByItsHead) {
  // 1000 bytes of noise are shown by their first 64 bytes and a count of the 1000 - 64 = 936
  // remaining; 3 bytes are shown whole.
  const std::pair<std::size_t, std::string> rows[] = {
      {3, "dropped 3 bytes that are no DFU response: [11, 11, 11]"},
      {1000, fmt::format("dropped 1000 bytes that are no DFU response: [{}] ... (936 more bytes)",
                         fmt::join(Texts(64, "11"), ", "))},
  };
  for (const auto& [size, record] : rows) {
    DfuFrameTransfer t(1, image_of(100));
    testing::logs().clear();
    Bytes bytes(size, 0x11);
    const Bytes info = info_reply(1);
    bytes.insert(bytes.end(), info.begin(), info.end());
    // Noise in front of a Device Info reply does not stop the reply itself from being answered.
    EXPECT_FALSE(t.receive(bytes).empty());
    Texts warnings;
    for (const auto& r : testing::logs().take())
      if (r.level == log::Level::Warn) warnings.push_back(r.message);
    EXPECT_EQ(warnings, Texts{record});
  }
}

TEST(DfuFrameTransfer, ExitUpgradesForRefusedStartsAreCounted) {
  const ImageBytes image = image_of(100);
  DfuFrameTransfer t(1, image);
  testing::logs().clear();
  Texts steps;
  for (int i = 0; i < 4; ++i)
    for (const std::string& step : show(t.receive(start_reply(1)), *image)) steps.push_back(step);
  // The first three refusals each get an Exit Upgrade, and the fourth aborts instead of sending a
  // fourth.
  EXPECT_EQ(steps, (Texts{"exit@1 4", "exit@1 4", "exit@1 4", "state Aborted"}));
  Texts infos;
  for (const auto& r : testing::logs().take())
    if (r.level == log::Level::Info && r.message == "Start Upgrade: pwd error") infos.push_back(r.message);
  // Each refusal is logged at Info, so four refusals leave four records even though only three
  // Exit Upgrades go out.
  EXPECT_EQ(infos.size(), 4u);  // the refusal's record, the last one included
}

TEST(DfuTransfers, SilenceAndALostLineAbortOnce) {
  DfuFrameTransfer t(1, image_of(100));
  // Ten seconds of silence before any answer abort the transfer.
  EXPECT_EQ(show(t.silence(std::chrono::milliseconds(10'000)), {}), Texts{"state Aborted"});
  EXPECT_TRUE(t.finished());
  // Once the transfer has ended, a lost line adds nothing.
  EXPECT_TRUE(t.line_lost("Input/output error").empty());

  // The OTA exchange reports a lost line as an abort, and its last record is the read failure with
  // the port's error text.
  OtaExchange o(ota_image(image_of(600), 600, 0, 0));
  testing::logs().clear();
  EXPECT_EQ(show(o.line_lost("Input/output error"), {}), Texts{"state Aborted"});
  auto records = testing::logs().take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "failed to read from serial port: Input/output error");
}

// A write the hand does not take, and the whole transfer's time: each ends it once, with its record.
TEST(DfuTransfers, AStuckWriteAndTheTimeAllowanceAbortOnce) {
  using Ends = DfuActions (*)(TransferCore&);
  // Both ends run through TransferCore, so the same checks apply to each. The allowance in the
  // message, 62700 ms for 500 bytes, is 60000 ms plus 300 ms for each of the 9 chunks that 500
  // bytes need.
  const std::pair<Ends, std::string> ends[] = {
      {[](TransferCore& t) { return t.write_stuck(std::chrono::milliseconds(10'000)); },
       "DFU aborted: a write to the hand did not go out within 10000 ms"},
      {[](TransferCore& t) { return t.out_of_time(); },
       "DFU aborted: the update ran past the 62700 ms allowed for an image of 500 bytes"},
  };
  for (const auto& [end, record] : ends) {
    DfuFrameTransfer t(1, image_of(500));
    testing::logs().clear();
    EXPECT_EQ(show(end(t), {}), Texts{"state Aborted"}) << record;
    EXPECT_EQ(errors(), Texts{record});
    EXPECT_TRUE(t.finished());
    // After either end, calling both ends again and a short silence must all give no steps.
    for (const auto& [again, unused] : ends) EXPECT_TRUE(again(t).empty()) << record;
    EXPECT_TRUE(t.silence(std::chrono::milliseconds(1)).empty());
  }
}

// The time a transfer may take: the preparation's allowance, the OTA exchange's two pauses, and one
// per chunk, whatever the hand does.
struct AllowanceCase {
  // `bootloader` picks the frame transfer over the OTA exchange; `image` is the image size in
  // bytes and `allowance` the expected total time.
  const char* name;
  bool bootloader;
  std::uint32_t image;
  std::chrono::milliseconds allowance;
};
class TimeAllowance : public ::testing::TestWithParam<AllowanceCase> {};

// Only time_allowance() is checked. The OTA exchange is built over an empty buffer because the
// allowance depends only on the declared size.
TEST_P(TimeAllowance, PreparationAndEachChunk) {
  const AllowanceCase& c = GetParam();
  if (c.bootloader) {
    EXPECT_EQ(DfuFrameTransfer(1, image_of(c.image)).time_allowance(), c.allowance);
  } else {
    EXPECT_EQ(OtaExchange(ota_image(image_of(0), c.image, 0, 0)).time_allowance(), c.allowance);
  }
}

// The bootloader allowance is 60000 ms plus 300 ms per 60-byte chunk: 61 bytes are 2 chunks,
// giving 60600, and 1 MiB is 17477 chunks, giving 5303100. The OTA exchange adds its two 200 ms
// pauses and counts 499-byte chunks: 1 MiB is 2102 chunks, giving 60400 + 630600 = 691000, and
// 0xFFFFFFFF bytes are 8607149 chunks, giving 2582205100.
INSTANTIATE_TEST_SUITE_P(
    Dfu, TimeAllowance,
    ::testing::Values(AllowanceCase{"bootloader_one_chunk", true, 60, std::chrono::milliseconds(60'300)},
                      AllowanceCase{"bootloader_a_byte_over_one_chunk", true, 61, std::chrono::milliseconds(60'600)},
                      AllowanceCase{"bootloader_1_mib", true, 1 << 20, std::chrono::milliseconds(5'303'100)},
                      AllowanceCase{"ota_one_chunk", false, 499, std::chrono::milliseconds(60'700)},
                      AllowanceCase{"ota_1_mib", false, 1 << 20, std::chrono::milliseconds(691'000)},
                      AllowanceCase{"ota_largest", false, 0xFFFFFFFF, std::chrono::milliseconds(2'582'205'100)}),
    [](const auto& i) { return std::string(i.param.name); });

// A hand that is slow but honest completes at every image size: 8 s of erasing and the exchange's
// own pauses (the OTA exchange's before the firmware information and before the first chunk), then
// each chunk on the line (frame bytes generously counted) and 100 ms for the answer.
TEST(TimeAllowance, RoomForASlowButHonestHandAtEverySize) {
  using std::chrono::microseconds;
  // Models an honest hand: 8 s of erasing, the given pauses, and for each chunk its time on the
  // line plus 100 ms for the reply.
  const auto honest = [](std::uint64_t image, std::size_t chunk, std::uint32_t baud, std::chrono::milliseconds pauses) {
    // Ceiling division, so a partial last chunk counts as a whole one.
    const std::uint64_t chunks = (image + chunk - 1) / chunk;
    // Each chunk is counted with 64 bytes of framing at 10 line bits per byte, converted to
    // microseconds at the given baud rate.
    const microseconds line((chunk + 64) * 10 * 1'000'000 / baud);
    return microseconds(8'000'000) + pauses + (line + microseconds(100'000)) * static_cast<std::int64_t>(chunks);
  };
  // The sizes run from one byte over a chunk up to the largest image the bootloader transfer
  // takes.
  for (std::uint32_t image : {61u, 12'000u, 1u << 20, kDfuMaxImage}) {
    const DfuFrameTransfer t(1, image_of(image));
    EXPECT_GT(t.time_allowance(), honest(image, kDfuChunkSize, kFrameBaud, std::chrono::milliseconds(0))) << image;
  }
  // The OTA sizes run from one byte over a 512-byte block up to the largest 32-bit size. The
  // honest time includes the exchange's two pauses.
  for (std::uint32_t image : {513u, 50'000u, 1u << 20, 0xFFFFFFFFu}) {
    const OtaExchange o(ota_image(image_of(0), image, 0, 0));
    EXPECT_GT(o.time_allowance(), honest(image, kOtaChunkSize, kOtaBaud, 2 * kOtaPause)) << image;
  }
}

// ---- OTA exchange ----

void varint(Bytes& out, std::uint64_t v) {
  // Base-128 varint, low seven bits first, with the high bit set on every byte but the last. 300
  // becomes 0xAC 0x02, and 0 becomes a single 0x00 because the loop runs at least once.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

// A UMtrToApp frame from the motor board holding an ota_resp.
Bytes ota_resp(std::uint32_t code, std::uint32_t status, std::optional<std::uint32_t> next = std::nullopt,
               std::uint8_t source = 2, std::uint8_t destination = 3) {
  // Protobuf tag bytes: 0x08 is field 1 and 0x10 is field 2, both varints. Zero values are left
  // out as proto3 does, so a code or status of 0 is simply absent.
  Bytes resp;
  if (code) resp.push_back(0x08), varint(resp, code);
  if (status) resp.push_back(0x10), varint(resp, status);
  // The next offset goes inside a nested message, field 3 with tag 0x1A, which is length-prefixed
  // and holds the offset as its own field 1. An explicit 0 is therefore sent as 0x08 0x00.
  if (next) {
    Bytes extra{0x08};
    varint(extra, *next);
    resp.push_back(0x1A);
    varint(resp, extra.size());
    resp.insert(resp.end(), extra.begin(), extra.end());
  }
  // The response is itself wrapped as a length-prefixed field 1, tag 0x0A, of the outer message.
  Bytes msg{0x0A};
  varint(msg, resp.size());
  msg.insert(msg.end(), resp.begin(), resp.end());
  // The defaults send the frame from 2 to 3; passing other ids makes frames from other senders.
  return testing::make_frame(MsgType::Vorak, source, destination, msg);
}

// A written request, decoded as the motor board would decode it.
// Whether the chunk at `offset` holds the image's bytes there.
using ChunkCheck = std::function<bool(std::uint64_t offset, const std::string& data)>;

// Runs the written bytes through a FrameReader and keeps the text of the last request it
// recognises. Anything else leaves "undecodable": frames not sent from 3 to 2, payloads that do
// not decode, and messages without an OTA operation request.
std::string show_request(const Bytes& frame, const ChunkCheck& same_as_image) {
  struct Sink : FrameSink {
    std::string text = "undecodable";
    const ChunkCheck* same_as_image;
    std::optional<ParserError> on_frame(const FrameView& f) override {
      // Only requests from the application (3) to the motor board (2) are decoded.
      if (f.destination != 2 || f.source != 3) return std::nullopt;
      auto m = decode_vorak_payload(f.source, f.destination, f.payload);
      if (!m) return std::nullopt;
      const auto* req = m->get<vorak_proto::UAppToMtr>();
      if (!req || !req->has_ota_operation_request()) return std::nullopt;
      const auto& op = req->ota_operation_request();
      // A request is named only when its command code and its attached part agree. A code 2
      // without firmware info, for example, stays "undecodable".
      if (op.cmd_code() == 1 && !op.has_firmware_data() && !op.has_firmware_info()) {
        text = "enter";
      } else if (op.cmd_code() == 2 && op.has_firmware_info()) {
        const auto& i = op.firmware_info();
        text = fmt::format("info v={} size={} crc={:x}", i.ota_version(), i.image_size(), i.crc32());
      } else if (op.cmd_code() == 3 && op.has_firmware_data()) {
        const auto& d = op.firmware_data();
        const bool same = (*same_as_image)(d.offset(), d.data());
        text = fmt::format("data {}+{}{}", d.offset(), d.data().size(), same ? "" : " MISMATCH");
      }
      return std::nullopt;
    }
  } sink;
  // The chunk check is passed by pointer into the local Sink, so it must outlive the receive()
  // call below, which it does.
  sink.same_as_image = &same_as_image;
  FrameReader reader(MsgType::Vorak);
  reader.receive(frame, sink);
  return sink.text;
}

std::string show_request(const Bytes& frame, const std::vector<std::uint8_t>& image) {
  return show_request(frame, [&image](std::uint64_t offset, const std::string& data) {
    // Compares the chunk's chars with the image bytes as unsigned values. The range check comes
    // first so a chunk past the end counts as a mismatch.
    return offset + data.size() <= image.size() &&
           std::equal(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  });
}

// Like show, but decodes writes as OTA requests to the motor board.
Texts show_ota(const DfuActions& actions, const std::vector<std::uint8_t>& image) {
  Texts out;
  for (const DfuAction& a : actions) {
    if (auto* w = std::get_if<WriteBytes>(&a))
      out.push_back(show_request(w->bytes, image));
    else
      out.push_back(show_state_or_progress(a));
  }
  return out;
}

// Command codes for the enter, firmware information, firmware data and reboot requests, used in
// the responses built below.
constexpr std::uint32_t kEnter = 1, kInfo = 2, kData = 3, kReboot = 7;
// Status values an ota_resp can carry, named as the responses in these tests use them.
constexpr std::uint32_t kPrep = 1, kStarted = 3, kInfoOk = 4, kAccepted = 5, kUpdated = 6, kInfoWrong = 9,
                        kDataOffset = 10, kCrcWrong = 11, kDisabled = 13;

// first_command() can be called without an exchange object, and it decodes as the enter request.
TEST(OtaExchange, OpensWithTheEnterRequestToTheMotorBoard) {
  EXPECT_EQ(show_request(OtaExchange::first_command(), Bytes{}), "enter");
  // The payload 0A 02 08 01 padded to a word, from the application (3) to the motor board (2).
  const Bytes f = OtaExchange::first_command();
  // The first twelve bytes of the frame, up to and including the payload shown in the comment
  // above.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), (Bytes{0x5A, 0x77, 0x4D, 0x54, 0x02, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01}));
}

// One response to the exchange: the answers that lead up to it, the single answer under test, the
// steps expected from it, and the state and finished flag afterwards.
struct OtaCase {
  const char* name;
  std::vector<Bytes> before;  // answers that bring the exchange where the row needs it
  Bytes answer;
  Texts steps;
  DfuState state;
  bool finished = false;
};

class OtaResponses : public ::testing::TestWithParam<OtaCase> {};

// Every row builds a fresh exchange over a 1000-byte image with CRC 0xABCD and version 5, which
// are the values the info request shows.
TEST_P(OtaResponses, Steps) {
  const OtaCase& c = GetParam();
  const ImageBytes image = image_of(1000);
  OtaExchange o(ota_image(image, 1000, 0xABCD, 5));
  // The steps from the leading answers are discarded; only the answer under test is compared.
  for (const Bytes& b : c.before) (void)o.receive(b);
  EXPECT_EQ(show_ota(o.receive(c.answer), *image), c.steps);
  EXPECT_EQ(o.state(), c.state);
  EXPECT_EQ(o.finished(), c.finished);
}

// The enter answer with status Started, which the exchange answers with the firmware information.
const Bytes kStartedResp = ota_resp(kEnter, kStarted);
// An accepted info answer naming offset 0 explicitly, which makes the exchange send the first
// chunk.
const Bytes kFirstChunk = ota_resp(kInfo, kInfoOk, 0);

// A chunk is 499 bytes, so 499 + 499 = 998 of 1000 gives progress 0.998, and the chunk at 998 is
// cut to 2 bytes. A data answer without an offset means 0 and is served after a pause, like the
// first chunk. An offset equal to the size aborts, and the Updated status completes whatever code
// comes with it.
INSTANTIATE_TEST_SUITE_P(
    Responses, OtaResponses,
    ::testing::Values(
        OtaCase{"prep_waits", {}, ota_resp(kEnter, kPrep), {}, DfuState::Starting},
        OtaCase{"started_sends_info_after_a_pause", {}, kStartedResp, {"state Started", "pause 200", "info v=5 size=1000 crc=abcd"},
                DfuState::Started},
        OtaCase{"started_again_sends_nothing", {kStartedResp}, kStartedResp, {}, DfuState::Started},
        OtaCase{"enter_refused_waits", {}, ota_resp(kEnter, kDisabled), {}, DfuState::Starting},
        OtaCase{"info_taken_first_chunk_after_a_pause", {kStartedResp}, kFirstChunk,
                {"pause 200", "data 0+499", "state Transfer"}, DfuState::Transfer},
        OtaCase{"info_taken_without_offset_means_zero", {kStartedResp}, ota_resp(kInfo, kInfoOk),
                {"pause 200", "data 0+499", "state Transfer"}, DfuState::Transfer},
        OtaCase{"info_refused_waits", {kStartedResp}, ota_resp(kInfo, kInfoWrong), {}, DfuState::Started},
        OtaCase{"data_next_chunk", {kStartedResp, kFirstChunk}, ota_resp(kData, kAccepted, 499),
                {"data 499+499", "progress 0.998"}, DfuState::Transfer},
        OtaCase{"data_last_two_bytes", {kStartedResp, kFirstChunk}, ota_resp(kData, kAccepted, 998),
                {"data 998+2", "progress 1"}, DfuState::Transfer},
        OtaCase{"data_offset_zero_pauses", {kStartedResp, kFirstChunk}, ota_resp(kData, kAccepted),
                {"pause 200", "data 0+499"}, DfuState::Transfer},
        OtaCase{"data_refused_is_served_anyway", {kStartedResp, kFirstChunk}, ota_resp(kData, kDataOffset, 499),
                {"data 499+499", "progress 0.998"}, DfuState::Transfer},
        OtaCase{"offset_at_the_end_aborts", {kStartedResp, kFirstChunk}, ota_resp(kData, kAccepted, 1000),
                {"state Aborted"}, DfuState::Aborted, true},
        OtaCase{"updated_completes", {kStartedResp, kFirstChunk}, ota_resp(kData, kUpdated), {"state Completed"},
                DfuState::Completed, true},
        OtaCase{"updated_with_any_code", {}, ota_resp(0, kUpdated), {"state Completed"}, DfuState::Completed, true},
        OtaCase{"crc_refused_aborts", {kStartedResp, kFirstChunk}, ota_resp(kData, kCrcWrong), {"state Aborted"},
                DfuState::Aborted, true},
        OtaCase{"reboot_code_only_logged", {}, ota_resp(kReboot, kAccepted), {}, DfuState::Starting},
        OtaCase{"code_without_a_row_ignored", {}, ota_resp(5, kStarted), {}, DfuState::Starting},
        OtaCase{"other_direction_ignored", {}, ota_resp(kEnter, kStarted, std::nullopt, 2, 1), {}, DfuState::Starting},
        OtaCase{"no_ota_resp_ignored", {}, testing::make_frame(MsgType::Vorak, 2, 3, {0x12, 0x00}), {}, DfuState::Starting}),
    [](const auto& i) { return std::string(i.param.name); });

// Started and its first chunk sent, with the records so far cleared.
void transferring(OtaExchange& o) {
  (void)o.receive(kStartedResp);
  (void)o.receive(kFirstChunk);
  // Records are cleared after the setup answers so that errors() sees only those of the test.
  testing::logs().clear();
}

TEST(OtaExchange, OffsetZeroForEverIsAbortedAtTheSixthResend) {
  const ImageBytes image = image_of(1000);
  OtaExchange o(ota_image(image, 1000, 0, 1));
  transferring(o);
  // Each of the first five resends of offset 0 is served again, after the pause.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(show_ota(o.receive(ota_resp(kData, kAccepted, 0)), *image), (Texts{"pause 200", "data 0+499"}));
  // The sixth request in a row for offset 0 aborts instead of sending.
  EXPECT_EQ(show_ota(o.receive(ota_resp(kData, kAccepted, 0)), *image), Texts{"state Aborted"});
  EXPECT_TRUE(o.finished());
  EXPECT_EQ(errors(), Texts{"DFU aborted: the hand asked 6 times in a row for data it had already answered for, offset: 0"});
}

// Each new chunk asked for with the five before it: never six resends in a row, yet more than four
// images in all.
TEST(OtaExchange, MoreThanFourImagesSentInAllAborts) {
  const ImageBytes image = image_of(5000);
  OtaExchange o(ota_image(image, 5000, 0, 1));
  transferring(o);
  // The loop stops as soon as the exchange finishes, so no answers are fed after the abort.
  for (std::uint32_t k = 1; k * kOtaChunkSize < 5000 && !o.finished(); ++k) {
    (void)o.receive(ota_resp(kData, kAccepted, k * kOtaChunkSize));
    for (std::uint32_t back = k > 5 ? k - 5 : 0; back < k && !o.finished(); ++back)
      (void)o.receive(ota_resp(kData, kAccepted, back * kOtaChunkSize));
  }
  EXPECT_EQ(o.state(), DfuState::Aborted);
  // 20459 is 41 full 499-byte chunks. Forty chunks, 19960 bytes, are still within 4 × 5000 =
  // 20000.
  EXPECT_EQ(errors(), Texts{"DFU aborted: 20459 image bytes sent for an image of 5000 bytes, more than 4 times its size"});
}

// Only answers that move the exchange push the silence limit back for good: a board that keeps
// talking without asking for data counts once per run of such answers.
TEST(OtaExchange, ARunOfAnswersItOnlyLogsCountsOnce) {
  const ImageBytes image = image_of(1000);
  OtaExchange o(ota_image(image, 1000, 0, 1));
  (void)o.receive(kStartedResp);
  const std::uint64_t started = o.answers();
  // Twenty answers that only get logged give no steps.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(show_ota(o.receive(ota_resp(kEnter, kPrep)), *image), Texts{});
  // The run of 20 adds a single answer to the count.
  EXPECT_EQ(o.answers(), started + 1);
  EXPECT_EQ(show_ota(o.receive(kFirstChunk), *image), (Texts{"pause 200", "data 0+499", "state Transfer"}));
  EXPECT_EQ(o.answers(), started + 2);
  // Three reboot answers in a row again count once. The count before them had already moved with
  // the first chunk.
  for (int i = 0; i < 3; ++i) (void)o.receive(ota_resp(kReboot, kAccepted));
  EXPECT_EQ(o.answers(), started + 3);
}

TEST(OtaExchange, ImageThatCannotBeReadAborts) {
  // Every read fails, so the first chunk cannot be read, and the read's error text ends up in the
  // abort record together with the offset.
  OtaExchange o(OtaImage{[](std::uint64_t, std::span<std::uint8_t>) -> Status { return Error("Input/output error"); },
                         1000, 0, 1});
  (void)o.receive(kStartedResp);
  testing::logs().clear();
  EXPECT_EQ(show_ota(o.receive(kFirstChunk), {}), Texts{"state Aborted"});
  EXPECT_EQ(errors(), Texts{"DFU aborted: cannot read the image at offset 0: Input/output error"});
}

// The image no longer the one the transfer began with: the chunk just read does not go out, and the
// transfer ends with the image's own text.
TEST(OtaExchange, ChangedImageAbortsBeforeTheChunkGoesOut) {
  const ImageBytes image = image_of(1000);
  OtaImage changed = ota_image(image, 1000, 0, 1);
  int asked = 0;
  // The check passes on its first call and fails from the second call on, so the first chunk goes
  // out and the request for offset 499 aborts.
  changed.unchanged = [&asked]() -> Status {
    if (++asked < 2) return {};
    return Error("the image file fw.bin changed during the update");
  };
  OtaExchange o(std::move(changed));
  (void)o.receive(kStartedResp);
  EXPECT_EQ(show_ota(o.receive(kFirstChunk), *image), (Texts{"pause 200", "data 0+499", "state Transfer"}));
  testing::logs().clear();
  // The answer for 499 produces only the abort: no data request is written.
  EXPECT_EQ(show_ota(o.receive(ota_resp(kData, kAccepted, 499)), *image), Texts{"state Aborted"});
  EXPECT_EQ(errors(), Texts{"DFU aborted: the image file fw.bin changed during the update"});
  EXPECT_TRUE(o.finished());
}

// Sizes and offsets are 32-bit on the wire: the chunk at an offset beyond 24 bits is read there
// and sent with it, the last one cut at the image's end.
TEST(OtaExchange, ChunksAtOffsetsBeyondTwentyFourBits) {
  const std::uint32_t size = 0xFFFFFFFF;
  std::vector<std::uint64_t> reads;
  // The value mixes in the bits above 24, so a chunk read or sent at a truncated offset would fail
  // the check below.
  auto byte_at = [](std::uint64_t at) { return static_cast<std::uint8_t>(at * 31 + (at >> 24)); };
  OtaExchange o(OtaImage{[&](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
                           reads.push_back(offset);
                           for (std::size_t i = 0; i < out.size(); ++i) out[i] = byte_at(offset + i);
                           return {};
                         },
                         size, 0, 1});
  (void)o.receive(kStartedResp);
  const ChunkCheck same = [&](std::uint64_t offset, const std::string& data) {
    for (std::size_t i = 0; i < data.size(); ++i)
      if (static_cast<std::uint8_t>(data[i]) != byte_at(offset + i)) return false;
    return true;
  };
  auto chunk_at = [&](const DfuActions& steps) {
    for (const DfuAction& a : steps)
      if (const auto* w = std::get_if<WriteBytes>(&a)) return show_request(w->bytes, same);
    return std::string("none");
  };
  // 0x12345678 is 305419896. The chunk is read there and sent with the full offset, and its bytes
  // match.
  EXPECT_EQ(chunk_at(o.receive(ota_resp(kInfo, kInfoOk, 0x12345678))), "data 305419896+499");
  // size - 100 is 4294967195, and the chunk is cut to the 100 bytes left before the end.
  EXPECT_EQ(chunk_at(o.receive(ota_resp(kData, kAccepted, size - 100))), "data 4294967195+100");
  // Each chunk is read once, at the offset the motor board asked for.
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{0x12345678, size - 100}));
}

TEST(OtaExchange, FramesSplitAndGluedReachTheExchangeInOrder) {
  const ImageBytes image = image_of(600);
  OtaExchange o(ota_image(image, 600, 1, 2));
  const Bytes stream = testing::concat({ota_resp(kEnter, kPrep), kStartedResp, ota_resp(kInfo, kInfoOk, 0)});
  Texts steps;
  // The stream is fed in 7-byte slices, so frames arrive split across calls and their ends share
  // slices with the next frame's head.
  for (std::size_t i = 0; i < stream.size(); i += 7) {
    for (std::string& s : show_ota(o.receive(std::span(stream).subspan(i, std::min<std::size_t>(7, stream.size() - i))), *image))
      steps.push_back(std::move(s));
  }
  EXPECT_EQ(steps, (Texts{"state Started", "pause 200", "info v=2 size=600 crc=1", "pause 200", "data 0+499", "state Transfer"}));
  // The prep answer gives no steps but is still counted, so three frames make three answers.
  EXPECT_EQ(o.answers(), 3u);
}

}  // namespace
}  // namespace qz::vorak
