/*
 * Checks how motor-status words are decoded and how percent positions are packed, using hand-built
 * register words. It then reads a motor status from a responder through a Modbus context and
 * checks the one trace record the read leaves under the API log target.
 */
#include <gtest/gtest.h>

#include "support/co_run.h"
#include "support/log_capture.h"
#include "support/pty_responder.h"
#include "utils/runtime.h"
#include "vorak/api.h"
#include "vorak/motion.h"

namespace qz::vorak::motion {
namespace {

using testing::logs;

TEST(MotorStatusWords, LowBytesSignedAndStatesLimitedToTurbo) {
  // Four blocks of six words: positions, speeds, currents, states. Only each word's low byte
  // counts, so 0x0164 gives position 100 and 0x0102 gives state 2, Stall.
  std::vector<std::uint16_t> words = {0x0164, 0, 0, 0, 0, 255,  0xFFF6, 0x0080, 0, 0, 0, 0,
                                      0x00C8, 0, 0, 0, 0, 0,    0,      1,      2, 3, 7, 0x0102};
  auto status = motor_status_from_words(words);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->positions, (std::vector<std::uint8_t>{100, 0, 0, 0, 0, 255}));
  // Speeds and currents read the low byte as signed: 0xF6 is -10, 0x80 is -128, and 0xC8 (200) is
  // -56.
  EXPECT_EQ(status->speeds[0], -10);
  EXPECT_EQ(status->speeds[1], -128);
  EXPECT_EQ(status->currents[0], -56);
  // State bytes 0 to 3 map to Idle, Running, Stall and Turbo; 7 lies above Turbo and is held to
  // Turbo.
  EXPECT_EQ(status->states, (std::vector<MotorState>{MotorState::Idle, MotorState::Running, MotorState::Stall,
                                                      MotorState::Turbo, MotorState::Turbo, MotorState::Stall}));
  // A block shorter than 24 words is an error whose message names the length it got.
  words.resize(20);
  auto short_block = motor_status_from_words(words);
  ASSERT_FALSE(short_block);
  EXPECT_EQ(short_block.error().message, "get_motor_status: invalid values length, 20");
}

TEST(PercentPositions, TwoFingersAWordAndNoValueSpillsIntoItsNeighbour) {
  auto words = pack_percent_positions({10, 20, 30, 40, 50, 60});
  ASSERT_TRUE(words);
  // The first finger of each pair goes in the low byte: 10 + 20 × 256 = 5130.
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{5130, 10270, 15410}));
  EXPECT_EQ(*pack_percent_positions({255, 255, 0, 0, 1, 0}), (std::vector<std::uint16_t>{65535, 0, 1}));
  // A value above 255 would need bits of the next finger's byte, so packing fails with Overflow
  // instead of truncating.
  for (auto bad : {std::vector<std::uint16_t>{0, 0, 0, 0, 256, 0}, std::vector<std::uint16_t>{0, 0, 0, 0, 0, 300}}) {
    auto refused = pack_percent_positions(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Overflow);
  }
}

TEST(MotorStatus, TraceRecordOfTheWordsRead) {
  Runtime rt{1};
  testing::PtyResponder hand;
  std::vector<std::uint16_t> words(24);
  for (std::uint16_t i = 0; i < 24; ++i) words[i] = i;
  // Input registers from 2000 hold 0 to 23, so the trace must list each word in order.
  hand.set_input(2000, words);
  auto ctx = modbus::open_modbus_ctx(rt.executor(), hand.path(), 115200, 1);
  ASSERT_TRUE(ctx) << ctx.error().message;
  // Cleared after the context opens, so only records left by the status read are compared.
  logs().clear();
  auto status = testing::co_run(ctx->client->executor(), get_motor_status(*ctx, 1));
  ASSERT_TRUE(status);
  std::vector<std::string> traces;
  for (const auto& r : logs().take())
    if (r.target == kApiTarget) traces.push_back(r.message);
  EXPECT_EQ(traces, (std::vector<std::string>{
                        "get_motor_status, values: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, "
                        "19, 20, 21, 22, 23]"}));
}

}  // namespace
}  // namespace qz::vorak::motion
