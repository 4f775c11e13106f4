/*
 * Checks the decoders that turn register blocks into touch data and action items. The 94-word raw
 * block is split into per-finger 24-bit channels, the 69-word status block is mapped field by
 * field, and an action row is split into index, duration and signed per-finger values. Each test
 * builds words whose values show which register a field came from.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "vorak/action_sequence.h"
#include "vorak/touch.h"

namespace qz::vorak {
namespace {

using Words = std::vector<std::uint16_t>;

// Channel k: low word 0x4000 + 0x111 k, odd word 0xA500 | (k + 1); the 0xA5 must be dropped.
Words raw_block() {
  Words w;
  for (std::uint16_t k = 0; k < 47; ++k) {
    w.push_back(static_cast<std::uint16_t>(0x4000 + 0x111 * k));
    w.push_back(static_cast<std::uint16_t>(0xA500 | (k + 1)));
  }
  return w;
}
// Expected value of channel k: the odd word's low byte above the even word, so k = 0 gives 0x14000
// = 81920.
std::uint32_t raw_value(std::uint32_t k) { return (k + 1) << 16 | (0x4000 + 0x111 * k); }

TEST(TouchRaw, EveryChannelLandsInItsFingerInOrder) {
  const TouchRawData d = touch_raw_data_of(raw_block());
  const std::vector<const std::vector<std::uint32_t>*> fingers = {&d.thumb, &d.index, &d.middle, &d.ring, &d.pinky};
  // Seven, eleven, eleven, eleven and seven channels make the 47 pairs of the block. k runs on
  // across fingers, so a misplaced channel reports its own number.
  const std::size_t sizes[] = {7, 11, 11, 11, 7};
  std::uint32_t k = 0;
  for (std::size_t f = 0; f < fingers.size(); ++f) {
    ASSERT_EQ(fingers[f]->size(), sizes[f]) << "finger " << f;
    for (std::uint32_t v : *fingers[f]) EXPECT_EQ(v, raw_value(k++)) << "channel " << k - 1;
  }
}

TEST(TouchRaw, ValueIs24BitsFromTheWordPair) {
  Words w(94, 0);
  // 0x12 above 0x5678 gives 0x125678 = 1201784; the 0xAB is dropped.
  w[0] = 0x5678, w[1] = 0xAB12;  // first thumb channel
  // All bits set gives the 24-bit maximum, 16777215.
  w[2] = 0xFFFF, w[3] = 0xFFFF;
  w[14] = 1, w[15] = 0x0102;  // first index channel: registers 4314-4315
  // The pinky's first channel is channel 40, after 7 + 11 + 11 + 11 others, so it sits at word 80.
  w[80] = 2;                  // first pinky channel: registers 4380-4381
  const TouchRawData d = touch_raw_data_of(w);
  EXPECT_EQ(d.thumb[0], 1201784u);
  EXPECT_EQ(d.thumb[1], 16777215u);
  EXPECT_EQ(d.index[0], 0x020001u);
  EXPECT_EQ(d.pinky[0], 2u);
}

// Word i of the block holds 100 + i: each field names the register it came from.
TEST(TouchStatus, FieldsComeFromTheirRegisters) {
  Words w(69);
  std::iota(w.begin(), w.end(), std::uint16_t{100});
  const auto s = touch_sensor_status_of(w);
  ASSERT_EQ(s.size(), 5u);
  // Expected 32-bit field from words i and i + 1, the first as the high half: pair(6) is 106 ×
  // 65536 + 107.
  auto pair = [](std::uint32_t i) { return (100 + i) << 16 | (101 + i); };
  // thumb: two force sets, one self proximity, nothing else
  EXPECT_EQ((std::vector<std::uint32_t>{s[0].normal_force1, s[0].normal_force2, s[0].normal_force3,
                                        s[0].tangential_force1, s[0].tangential_direction2, s[0].self_proximity1,
                                        s[0].self_proximity2, s[0].mutual_proximity, s[0].status}),
            (std::vector<std::uint32_t>{100, 103, 0, 101, 105, pair(6), 0, 0, 108}));
  // index, middle and ring: three sets, 16 words apart
  for (std::uint32_t f = 1; f <= 3; ++f) {
    // Offset of finger f: the thumb takes words 0 to 8, then each of these fingers takes 16. The
    // three force sets interleave normal, tangential and direction, followed by two self-proximity
    // pairs, a mutual pair and the status word at b + 15.
    const std::uint32_t b = 9 + 16 * (f - 1);
    const TouchSensorStatus& t = s[f];
    EXPECT_EQ((std::vector<std::uint32_t>{t.normal_force1, t.normal_force2, t.normal_force3, t.tangential_force1,
                                          t.tangential_force2, t.tangential_force3, t.tangential_direction1,
                                          t.tangential_direction2, t.tangential_direction3, t.self_proximity1,
                                          t.self_proximity2, t.mutual_proximity, t.status}),
              (std::vector<std::uint32_t>{100 + b, 103 + b, 106 + b, 101 + b, 104 + b, 107 + b, 102 + b, 105 + b,
                                          108 + b, pair(b + 9), pair(b + 11), pair(b + 13), 115 + b}))
        << "finger " << f;
  }
  // The pinky starts at word 57 with two force sets, a self-proximity pair at 63, a mutual pair at
  // 65 and status at 67. Its third normal force and second self proximity stay zero.
  const TouchSensorStatus& p = s[4];
  EXPECT_EQ((std::vector<std::uint32_t>{p.normal_force1, p.normal_force3, p.tangential_force2, p.tangential_direction2,
                                        p.self_proximity1, p.self_proximity2, p.mutual_proximity, p.status}),
            (std::vector<std::uint32_t>{157, 0, 161, 162, pair(63), 0, pair(65), 167}));
}

TEST(TouchStatus, ThirtyTwoBitFieldHighHalfFirst) {
  Words w(69, 0);
  w[6] = 1, w[7] = 2;
  // 1 × 65536 + 2 = 65538.
  EXPECT_EQ(touch_sensor_status_of(w)[0].self_proximity1, 65538u);
}

TEST(ActionItem, WordsToFields) {
  ActionRow row{};
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint16_t>(i * 3);
  // Only word 0's low byte becomes the index, so 0x0107 gives 7. 0xFFFF and 0x8000 show that
  // speeds and strengths are read as signed.
  row[0] = 0x0107, row[1] = 500, row[8] = 0xFFFF, row[19] = 0x8000;
  const ActionSequenceItem it = action_item_of(row);
  EXPECT_EQ(it.index, 7);
  EXPECT_EQ(it.duration, 500);
  // Positions are words 2 to 7, speeds 8 to 13 and strengths 14 to 19, each row[i] = 3i unless
  // overwritten above.
  EXPECT_EQ(it.positions, (std::vector<std::uint16_t>{6, 9, 12, 15, 18, 21}));
  EXPECT_EQ(it.speeds, (std::vector<std::int16_t>{-1, 27, 30, 33, 36, 39}));
  EXPECT_EQ(it.strengths, (std::vector<std::int16_t>{42, 45, 48, 51, 54, -32768}));
}

}  // namespace
}  // namespace qz::vorak
