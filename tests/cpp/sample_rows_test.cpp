/*
 * Tests how sensor packets become numeric rows and how SampleBuffer holds them. Each row test
 * builds a protobuf packet, copies it into a SamplePacket with keep, turns that copy into a row
 * with afe_row, flex_row, imu_row or mag_row, then compares the row and the Error records the
 * decoder logged. The buffer tests push numbered packets, then check take, snapshot, dropped, the
 * limit and how a packet's storage comes back through later pushes. Log checks clear the capture
 * just before the step under test, since errors() collects every captured Error record.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "uvo/sample_buffer.h"
#include "uvo/sample_rows.h"

namespace qz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes one for one into a string, the type the protobuf bytes fields take, so zero and
// high bytes pass unchanged.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The Error records of the sample decoder, in order.
std::vector<std::string> errors() {
  std::vector<std::string> out;
  // Records of other levels are skipped; an Error record from another target fails the check but
  // its message is still collected, so the message list stays in order.
  for (const auto& r : testing::logs().take())
    if (r.level == log::Level::Error) {
      EXPECT_EQ(r.target, "qz_device_sdk::data_handler::afe_handler");
      out.push_back(r.message);
    }
  return out;
}

// Rows compared bit for bit: the scaling is two multiplications, and one rounding apart is a fault.
void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  // Comparing bit patterns instead of using == makes 0.0 and -0.0 differ and lets a NaN match
  // itself; the size check is an ASSERT so the loop never indexes past the shorter row.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << "at " << i << ": " << got[i] << " != " << want[i];
}

// A packet's row as the buffer readers make it: from what the buffer keeps of it.
template <class Packet, class Value>
void row_of(const Packet& packet, std::vector<Value>& row, void (*to_row)(const SamplePacket&, std::vector<Value>&)) {
  // Going through keep first means every row test also checks that keep copies all the fields the
  // row needs.
  SamplePacket kept;
  keep(packet, kept);
  to_row(kept, row);
}

struct AfeCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::vector<double> samples;     // after seq_num and lead_off_bits
  std::vector<std::string> logged;
};

class AfeRows : public ::testing::TestWithParam<AfeCase> {};

TEST_P(AfeRows, ScaleTwentyFourBitCounts) {
  const AfeCase& c = GetParam();
  uvo_proto::AfeData packet;
  // 4000000000 fits an unsigned 32-bit value but not a signed one, and a double holds it exactly,
  // so the row must start with 4000000000.0; lead_off_bits 0x81 likewise shows as 129.0.
  packet.set_seq_num(4000000000u);
  packet.set_lead_off_bits(0x81);
  // The chunks are joined before decoding, so a three-byte sample may start in one chunk and end
  // in the next.
  for (const Bytes& chunk : c.chunks) packet.add_channel_adc_value(str(chunk));
  // Clears earlier records so errors() sees only what afe_row logs.
  testing::logs().clear();
  std::vector<double> row;
  row_of(packet, row, &afe_row);
  std::vector<double> want{4000000000.0, 129.0};
  want.insert(want.end(), c.samples.begin(), c.samples.end());
  expect_bits(row, want);
  EXPECT_EQ(errors(), c.logged);
}

// The cases show each sample is three bytes, most significant first, in two's complement: 00 00 01
// gives one count, FF FF FF minus one count, 7F FF FF the largest value. A joined length that is
// no multiple of three drops every sample of the packet and logs that length, as the four-byte
// case shows.
INSTANTIATE_TEST_SUITE_P(
    Samples, AfeRows,
    ::testing::Values(
        AfeCase{"one_count", {{0x00, 0x00, 0x01}}, {0.048081085850527186}, {}},
        AfeCase{"minus_one", {{0xFF, 0xFF, 0xFF}}, {-0.048081085850527186}, {}},
        AfeCase{"largest", {{0x7F, 0xFF, 0xFF}}, {403333.3333333333}, {}},
        AfeCase{"smallest", {{0x80, 0x00, 0x00}}, {-403333.38141441916}, {}},
        // (100 * k) * 1e6 rounds to ...718; 100 * (k * 1e6) would give ...719.
        AfeCase{"factors_not_combined", {{0x00, 0x00, 0x64}}, {4.808108585052718}, {}},
        AfeCase{"sample_split_across_chunks", {{0x00, 0x00}, {0x01, 0xFF, 0xFF, 0xFF}},
                {0.048081085850527186, -0.048081085850527186}, {}},
        AfeCase{"no_samples", {}, {}, {}},
        AfeCase{"bad_length", {{0x00, 0x00, 0x01, 0x02}}, {}, {"Invalid data length: 4"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The buffer keeps each packet in storage an earlier one used: nothing of that one may show.
TEST(Samples, StorageReusedHoldsOnlyTheNewPacket) {
  // Each packet gets a distinct seq_num and lead_off_bits, so any field left from the packet kept
  // before shows up as a mismatch.
  const auto packet = [](std::uint32_t seq, std::vector<Bytes> chunks) {
    uvo_proto::AfeData p;
    p.set_seq_num(seq);
    p.set_lead_off_bits(seq + 1);
    for (const Bytes& c : chunks) p.add_channel_adc_value(str(c));
    return p;
  };
  const std::vector<uvo_proto::AfeData> packets{
      packet(1, {{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF}}),
      packet(2, {{0x80, 0x00, 0x00}}),
      packet(3, {{0x00, 0x00, 0x01, 0x02}}),  // bad length
      packet(4, {{0x00}, {0x00, 0x64}}),      // a sample split across chunks
      packet(5, {}),
  };
  // reused is never cleared between packets: each keep writes over the previous one, while fresh
  // starts empty, and both must give equal fields and equal rows, including after the bad-length
  // and empty packets.
  SamplePacket reused;
  for (const auto& p : packets) {
    SamplePacket fresh;
    keep(p, fresh);
    keep(p, reused);
    EXPECT_EQ(reused.seq_num, fresh.seq_num);
    EXPECT_EQ(reused.lead_off_bits, fresh.lead_off_bits);
    EXPECT_EQ(reused.bytes, fresh.bytes) << p.seq_num();
    std::vector<double> a, b;
    afe_row(reused, a);
    afe_row(fresh, b);
    expect_bits(a, b);
  }
  // A packet of another kind in the same storage: none of the AFE fields stay.
  uvo_proto::ImuData imu;
  imu.set_seq_num(9);
  imu.set_acc_raw_data(std::string(6, '\x01'));
  // An IMU packet kept in storage that last held AFE data: six 0x01 bytes read as three 16-bit
  // values of 0x0101, 257 in either byte order, and lead_off_bits, which this packet does not set,
  // must come back as 0.
  keep(imu, reused);
  std::vector<std::int64_t> row;
  imu_row(reused, row);
  EXPECT_EQ(row, (std::vector<std::int64_t>{9, 257, 257, 257}));
  EXPECT_EQ(reused.lead_off_bits, 0u);
}

TEST(Samples, FlexRowsAreChannelMajor) {
  // Two records of six channels: record r, channel k holds r * 100 + k, the last one negative.
  Bytes joined;
  // Each value goes in low byte first, twelve bytes per record of six channels, 24 bytes for both
  // records.
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 6; ++k) {
      // Only channel 5 is negative, giving -5 and -105, which checks sign extension of the 16-bit
      // values.
      const std::int16_t v = static_cast<std::int16_t>(k == 5 ? -(r * 100 + k) : r * 100 + k);
      joined.push_back(static_cast<std::uint8_t>(v & 0xFF));
      joined.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  uvo_proto::FlexData packet;
  packet.set_seq_num(7);
  // The 24 bytes are split 10 and 14, so the chunk boundary falls inside a record and inside a
  // value.
  packet.add_channel_adc_value(str(Bytes(joined.begin(), joined.begin() + 10)));
  packet.add_channel_adc_value(str(Bytes(joined.begin() + 10, joined.end())));
  std::vector<double> row;
  row_of(packet, row, &flex_row);
  // Seq 7 first, then each channel's values record by record: channel 0 gives 0 and 100, channel 1
  // gives 1 and 101, channel 5 gives -5 and -105.
  EXPECT_EQ(row, (std::vector<double>{7, 0, 100, 1, 101, 2, 102, 3, 103, 4, 104, -5, -105}));

  testing::logs().clear();
  // 23 bytes is no multiple of the twelve-byte record, so every sample is dropped; the row from
  // the previous call is not carried over, leaving only the sequence number.
  packet.mutable_channel_adc_value()->Mutable(1)->pop_back();  // 23 bytes
  row_of(packet, row, &flex_row);
  EXPECT_EQ(row, (std::vector<double>{7}));
  EXPECT_EQ(errors(), (std::vector<std::string>{"Invalid data length: 23"}));
}

struct ImuCase {
  const char* name;
  Bytes acc;
  Bytes gyro;
  std::vector<std::int64_t> values;  // after the sequence number
  std::vector<std::string> logged;
};

const Bytes kTriple{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};  // 1, -1, -32768
const Bytes kOther{0x02, 0x00, 0x03, 0x00, 0xFF, 0x7F};   // 2, 3, 32767

class ImuRows : public ::testing::TestWithParam<ImuCase> {};

TEST_P(ImuRows, KeepEachValueInItsPlace) {
  const ImuCase& c = GetParam();
  uvo_proto::ImuData packet;
  packet.set_seq_num(40000);
  packet.set_acc_raw_data(str(c.acc));
  packet.set_gyro_raw_data(str(c.gyro));
  packet.add_eular_raw_data(1.5f);  // not part of the row
  testing::logs().clear();
  std::vector<std::int64_t> row;
  row_of(packet, row, &imu_row);
  // 40000 is past the signed 16-bit range; the expected -25536 is 40000 - 65536, so the row holds
  // the sequence number as a signed 16-bit value.
  std::vector<std::int64_t> want{-25536};
  want.insert(want.end(), c.values.begin(), c.values.end());
  EXPECT_EQ(row, want);
  EXPECT_EQ(errors(), c.logged);
}

// The gyroscope values are kept only behind a valid accelerometer part; an empty part is dropped
// without a record, while every part with a bad length is logged with its length.
INSTANTIATE_TEST_SUITE_P(
    Samples, ImuRows,
    ::testing::Values(ImuCase{"both_parts", kTriple, kOther, {1, -1, -32768, 2, 3, 32767}, {}},
                      ImuCase{"no_parts", {}, {}, {}, {}},
                      ImuCase{"accelerometer_only", kTriple, {}, {1, -1, -32768}, {}},
                      ImuCase{"bad_gyroscope_dropped", kTriple, Bytes(7, 0), {1, -1, -32768}, {"Invalid data length: 7"}},
                      ImuCase{"bad_accelerometer_alone", Bytes(5, 0), {}, {}, {"Invalid data length: 5"}},
                      // The gyroscope values would take the accelerometer's place: neither is output,
                      // and only a part whose length is no multiple of 6 is logged, each in order.
                      ImuCase{"bad_accelerometer_drops_gyroscope", Bytes(5, 0), kOther, {}, {"Invalid data length: 5"}},
                      ImuCase{"missing_accelerometer_drops_gyroscope", {}, kOther, {}, {}},
                      ImuCase{"both_parts_bad", Bytes(5, 0), Bytes(7, 0), {},
                              {"Invalid data length: 5", "Invalid data length: 7"}},
                      ImuCase{"missing_accelerometer_bad_gyroscope", {}, Bytes(8, 0), {}, {"Invalid data length: 8"}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Samples, MagnetometerRows) {
  uvo_proto::MagData packet;
  packet.set_seq_num(65535);
  packet.set_mag_raw_data(str(kOther));
  packet.add_mag_correction_data(2.0f);
  std::vector<std::int64_t> row;
  row_of(packet, row, &mag_row);
  // 65535 shows as -1, the same signed 16-bit reading of the sequence number as in the IMU rows;
  // the correction data is not part of the row.
  EXPECT_EQ(row, (std::vector<std::int64_t>{-1, 2, 3, 32767}));
  testing::logs().clear();
  // Four bytes is no multiple of six, so only the sequence number is left and the length is
  // logged.
  packet.set_mag_raw_data(str(Bytes(4, 0)));
  row_of(packet, row, &mag_row);
  EXPECT_EQ(row, (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(errors(), (std::vector<std::string>{"Invalid data length: 4"}));
}

// ---- the buffers ----

struct TakeCase {
  const char* name;
  std::size_t limit;
  std::uint32_t pushed;    // packets 1..pushed
  std::uint64_t take;
  // Whether take also discards what it does not return.
  bool clean;
  std::vector<std::uint32_t> returned;
  std::uint32_t first_left;  // oldest packet left (0: none)
  std::size_t left;
  // Packets pushed out by the limit; packets discarded by a clean take do not count.
  std::uint64_t dropped;
};

std::vector<std::uint32_t> seqs(const std::vector<SamplePacket>& packets) {
  std::vector<std::uint32_t> out;
  for (const auto& p : packets) out.push_back(p.seq_num);
  return out;
}

SamplePacket numbered(std::uint32_t seq, std::size_t bytes = 0) {
  SamplePacket p;
  p.seq_num = seq;
  p.bytes.assign(bytes, static_cast<std::uint8_t>(seq));
  return p;
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

class Take : public ::testing::TestWithParam<TakeCase> {};

// take returns the newest packets, oldest of them first: with limit 1000 and 1500 pushed, packets
// 1 to 500 are dropped, take(10) returns 1491 to 1500, and 990 packets stay, starting at 501.
TEST_P(Take, NewestFirstOldestKeptUnlessClean) {
  const TakeCase& c = GetParam();
  SampleBuffer buffer;
  buffer.set_limit(c.limit);
  // Packets carry no bytes here: only the sequence numbers matter.
  for (std::uint32_t i = 1; i <= c.pushed; ++i) buffer.push(numbered(i));
  EXPECT_EQ(seqs(buffer.take(c.take, c.clean)), c.returned);
  const auto left = buffer.snapshot();
  EXPECT_EQ(left.size(), c.left);
  // The oldest packet is checked only when something is left; first_left 0 marks an empty rest.
  if (!left.empty()) {
    EXPECT_EQ(left.front().seq_num, c.first_left);
  }
  EXPECT_EQ(buffer.dropped(), c.dropped);
}

// A limit of 0 drops every push, so five pushes count five drops; a take of UINT64_MAX returns all
// held packets without overflowing a count.
INSTANTIATE_TEST_SUITE_P(
    Buffers, Take,
    ::testing::Values(TakeCase{"default_limit_keeps_the_newest", 1000, 1500, 10, false, range(1491, 1500), 501, 990, 500},
                      TakeCase{"clean_empties", 1000, 20, 5, true, range(16, 20), 0, 0, 0},
                      TakeCase{"more_than_held", 1000, 3, 10, false, range(1, 3), 0, 0, 0},
                      TakeCase{"take_zero_keeps", 1000, 3, 0, false, {}, 1, 3, 0},
                      TakeCase{"take_zero_clean_empties", 1000, 3, 0, true, {}, 0, 0, 0},
                      TakeCase{"limit_zero_keeps_nothing", 0, 5, 10, false, {}, 0, 0, 5},
                      TakeCase{"limit_one_keeps_the_newest", 1, 5, 10, false, {5}, 0, 0, 4},
                      TakeCase{"largest_take", 1000, 2, UINT64_MAX, false, {1, 2}, 0, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// Packets are kept by value, their storage coming back for later pushes: from packets the limit
// pushed out and from packets a reader gave back. Large storage is not kept for reuse.
TEST(Buffers, StorageComesBackFromDropsAndReaders) {
  SampleBuffer buffer;
  buffer.set_limit(2);
  // Nothing has been dropped or given back yet, so push hands out a packet with no storage.
  EXPECT_EQ(buffer.push(numbered(1, 80)).bytes.capacity(), 0u);
  EXPECT_EQ(buffer.push(numbered(2, 80)).bytes.capacity(), 0u);
  // Packet 3 exceeds the limit of 2, so packet 1 is pushed out and its 80-byte storage comes back
  // from this push.
  EXPECT_GE(buffer.push(numbered(3, 80)).bytes.capacity(), 80u);  // packet 1, pushed out
  EXPECT_EQ(buffer.dropped(), 1u);
  auto taken = buffer.take(UINT64_MAX, false);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].seq_num, 2u);
  EXPECT_EQ(taken[1].seq_num, 3u);
  EXPECT_EQ(taken[1].bytes, std::vector<std::uint8_t>(80, 3));
  // give_back returns the taken packets' storage, so the next pushes each hand out storage of at
  // least 80 bytes.
  buffer.give_back(taken);
  EXPECT_GE(buffer.push(numbered(4, 80)).bytes.capacity(), 80u);
  EXPECT_GE(buffer.push(numbered(5, 80)).bytes.capacity(), 80u);
  EXPECT_GE(buffer.push(numbered(6, 80)).bytes.capacity(), 80u);  // packet 4, pushed out
  const auto left = buffer.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].seq_num, 5u);
  EXPECT_EQ(left[1].seq_num, 6u);

  buffer.set_limit(1);
  // At limit 1 each later push pushes out the packet before it, but storage of 65536 bytes is not
  // kept for reuse, so no later push hands it out.
  buffer.push(numbered(7, 1 << 16));
  for (std::uint32_t i = 8; i < 12; ++i)  // packet 7's storage is freed, never handed out again
    EXPECT_LT(buffer.push(numbered(i)).bytes.capacity(), 1u << 16);
}

TEST(Buffers, LoweredLimitTakesEffectAtTheNextPush) {
  SampleBuffer buffer;
  for (std::uint32_t i = 1; i <= 10; ++i) buffer.push(numbered(i));
  // The limit is applied only on push: all ten packets stay until packet 11 arrives, then the
  // oldest eight go and three remain.
  buffer.set_limit(3);
  EXPECT_EQ(buffer.snapshot().size(), 10u);
  buffer.push(numbered(11));
  EXPECT_EQ(seqs(buffer.snapshot()), range(9, 11));
  EXPECT_EQ(buffer.dropped(), 8u);
}

}  // namespace
}  // namespace qz
