/*
 * Tests Modbus RTU framing. encode() must produce exact wire bytes for four request kinds, and
 * valid() must reject counts outside the protocol's limits. decode_reply() must find, in a byte
 * stream, only the reply matching a given request and report how many bytes it consumed. The last
 * test pins each exception code's name and message.
 */
#include <gtest/gtest.h>

#include "modbus/rtu_frame.h"

namespace qz::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins two byte runs, used to put garbage or a second frame around a reply.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct EncodeCase {
  const char* name;
  Request request;
  Bytes wire;
};

class RtuEncode : public ::testing::TestWithParam<EncodeCase> {};

// Each encode case must also be valid(), so the table cannot quietly encode an out-of-range
// request.
TEST_P(RtuEncode, WireBytes) {
  EXPECT_TRUE(GetParam().request.valid());
  EXPECT_EQ(encode(GetParam().request), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Rtu, RtuEncode,
    ::testing::Values(
        EncodeCase{"read_holding", Request::read_holding(0x11, 0x006B, 3), {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        EncodeCase{"read_input", Request::read_input(0x11, 0x0008, 1), {0x11, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB2, 0x98}},
        EncodeCase{"write_single", Request::write_single(0x11, 0x0001, 0x0003), {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}},
        EncodeCase{"write_multiple",
                   Request::write_multiple(0x11, 0x0001, {0x000A, 0x0102}),
                   {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0xC6, 0xF0}}),
    [](const auto& i) { return std::string(i.param.name); });

// Reads of 0 or 126 registers fail and 125 passes. Multiple writes of 0 or 124 words fail and 123
// passes.
TEST(RtuRequest, CountsOutsideTheModbusLimitsAreInvalid) {
  EXPECT_FALSE(Request::read_holding(1, 0, 0).valid());
  EXPECT_FALSE(Request::read_input(1, 0, 126).valid());
  EXPECT_TRUE(Request::read_input(1, 0, 125).valid());
  EXPECT_FALSE(Request::write_multiple(1, 0, {}).valid());
  EXPECT_FALSE(Request::write_multiple(1, 0, std::vector<std::uint16_t>(124, 0)).valid());
  EXPECT_TRUE(Request::write_multiple(1, 0, std::vector<std::uint16_t>(123, 0)).valid());
}

const Request kRead = Request::read_holding(0x11, 0x006B, 3);
// Slave 0x11, function 0x03, byte count 6 for three words, six data bytes and two CRC bytes: 11 in
// all.
const Bytes kReadReply = {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD};
// Exception form: the function code with its high bit set (0x83), exception code 2, then the CRC,
// five bytes.
const Bytes kReadException = {0x11, 0x83, 0x02, 0xC1, 0x34};

TEST(RtuDecode, ReadReplyCutAtEverySplitPointCompletesOnlyWhenWhole) {
  // Every prefix, from empty up to one byte short, must yield no reply. The whole frame yields
  // words read high byte first (0xAE, 0x41 gives 0xAE41), with used covering all 11 bytes.
  for (std::size_t cut = 0; cut < kReadReply.size(); ++cut) {
    const Decoded d = decode_reply(kRead, std::span(kReadReply.data(), cut));
    EXPECT_FALSE(d.reply) << "cut at " << cut;
  }
  const Decoded d = decode_reply(kRead, kReadReply);
  ASSERT_TRUE(d.reply);
  EXPECT_EQ(d.used, kReadReply.size());
  EXPECT_FALSE(d.reply->exception);
  EXPECT_EQ(d.reply->words, (std::vector<std::uint16_t>{0xAE41, 0x5652, 0x4340}));
}

// found says whether a reply is expected. used and exception are checked only when it is.
struct DecodeCase {
  const char* name;
  Request request;
  Bytes in;
  bool found;
  std::size_t used;
  std::optional<std::uint8_t> exception;
};

class RtuDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RtuDecode, FindsOnlyTheMatchingReply) {
  const DecodeCase& c = GetParam();
  const Decoded d = decode_reply(c.request, c.in);
  ASSERT_EQ(d.reply.has_value(), c.found);
  if (!c.found) return;
  EXPECT_EQ(d.used, c.used);
  EXPECT_EQ(d.reply->exception, c.exception);
}

// Flips the lowest bit of one byte so the frame's CRC no longer matches.
Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

const Request kWrite6 = Request::write_single(0x11, 0x0001, 0x0003);
const Bytes kWrite6Echo = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B};
const Request kWrite16 = Request::write_multiple(0x01, 0x03F2, {7, 8});
// Repeats slave, function, start address 0x03F2 and count 2, followed by the CRC.
const Bytes kWrite16Reply = {0x01, 0x10, 0x03, 0xF2, 0x00, 0x02, 0xE0, 0x7F};

// used counts skipped bytes too. Four garbage bytes, which even hold a false start 0x11 0x03, plus
// the 11-byte reply give 15. A bad-CRC frame before a good one gives 22. Of two glued replies only
// the first is consumed. A differing slave, function, byte count, echoed value or echoed count
// rejects the reply.
INSTANTIATE_TEST_SUITE_P(
    Rtu, RtuDecode,
    ::testing::Values(
        DecodeCase{"exception_form", kRead, kReadException, true, 5, 2},
        DecodeCase{"garbage_before_reply", kRead, cat({0x00, 0xFF, 0x11, 0x03}, kReadReply), true, 4 + 11, std::nullopt},
        DecodeCase{"two_replies_glued_first_wins", kRead, cat(kReadReply, kReadReply), true, 11, std::nullopt},
        DecodeCase{"bad_crc", kRead, flipped(kReadReply, 5), false, 0, std::nullopt},
        DecodeCase{"bad_crc_then_good_reply", kRead, cat(flipped(kReadReply, 5), kReadReply), true, 22, std::nullopt},
        DecodeCase{"other_slave", Request::read_holding(0x12, 0x006B, 3), kReadReply, false, 0, std::nullopt},
        DecodeCase{"byte_count_of_another_request", Request::read_holding(0x11, 0x006B, 2), kReadReply, false, 0,
                   std::nullopt},
        DecodeCase{"other_function", Request::read_input(0x11, 0x006B, 3), kReadReply, false, 0, std::nullopt},
        DecodeCase{"write_single_echo", kWrite6, kWrite6Echo, true, 8, std::nullopt},
        DecodeCase{"write_single_echo_of_another_value", Request::write_single(0x11, 0x0001, 0x0004), kWrite6Echo,
                   false, 0, std::nullopt},
        DecodeCase{"write_multiple_reply", kWrite16, kWrite16Reply, true, 8, std::nullopt},
        DecodeCase{"write_multiple_reply_of_another_count", Request::write_multiple(0x01, 0x03F2, {7}), kWrite16Reply,
                   false, 0, std::nullopt},
        DecodeCase{"truncated_reply", kRead, Bytes(kReadReply.begin(), kReadReply.end() - 1), false, 0, std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RtuException, NamesAndMessages) {
  struct Row {
    std::uint8_t code;
    const char* name;
    const char* message;
  };
  // Standard codes map to their names, while 7 and 255 render as Custom(n) with the message
  // "Custom".
  const Row rows[] = {{1, "IllegalFunction", "Illegal function"},
                      {2, "IllegalDataAddress", "Illegal data address"},
                      {3, "IllegalDataValue", "Illegal data value"},
                      {4, "ServerDeviceFailure", "Server device failure"},
                      {5, "Acknowledge", "Acknowledge"},
                      {6, "ServerDeviceBusy", "Server device busy"},
                      {7, "Custom(7)", "Custom"},
                      {8, "MemoryParityError", "Memory parity error"},
                      {10, "GatewayPathUnavailable", "Gateway path unavailable"},
                      {11, "GatewayTargetDevice", "Gateway target device failed to respond"},
                      {255, "Custom(255)", "Custom"}};
  for (const Row& r : rows) {
    EXPECT_EQ(exception_name(r.code), r.name);
    EXPECT_EQ(exception_message(r.code), r.message);
  }
}

}  // namespace
}  // namespace qz::modbus
