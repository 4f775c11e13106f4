// The exchange machine alone, on a clock of the test's own: what the line does after each request
// is scripted, and the outcome, the attempts and the Warn texts are what every driver gets.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modbus/rtu_exchange.h"
#include "utils/crc.h"

namespace qz::modbus {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = Exchange::Clock;
using Kind = Exchange::Step::Kind;
using Texts = std::vector<std::string>;

Bytes framed(Bytes b) {
  const std::uint16_t c = crc16_modbus(b);
  b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(static_cast<std::uint8_t>(c >> 8));
  return b;
}

const Request kRead = Request::read_holding(1, 901, 1);
const Request kWriteMany = Request::write_multiple(1, 1058, {2, 500});
const Bytes kReply = framed({0x01, 0x03, 0x02, 0x00, 0x03});          // 901 holds 3
const Bytes kOtherReply = framed({0x01, 0x03, 0x02, 0x00, 0x07});     // same shape, another value
const Bytes kException2 = framed({0x01, 0x83, 0x02});                 // IllegalDataAddress to 03
const Bytes kException2On16 = framed({0x01, 0x90, 0x02});
const Bytes kNoise = {0x01, 0x55, 0x01, 0x03, 0xAA};
constexpr auto kLimit = 50ms;

// What the line does after one attempt went out: pieces of bytes arriving at times after the send.
// A piece may be seen later than it arrived, as by a driver that was held up meanwhile. Pieces
// that arrive before the next attempt goes out are dropped with the stale input; later ones are
// read during it.
struct Piece {
  std::chrono::microseconds at;
  Bytes bytes;
  std::chrono::microseconds seen{0};  // when the driver reads it; `at` when 0
};
using Answer = std::vector<Piece>;
const Answer kSilence{};
Answer at_once(Bytes b) { return {{1ms, std::move(b)}}; }

struct Course {
  std::string result;
  int attempts = 0;
  Texts warns;
};

std::string render(const Result<Words>& r) {
  if (!r) return "error: " + r.error().message;
  return fmt::format("{}", *r);
}

// Drives `x` as a driver would, with the answers to its attempts in turn.
Course drive(Exchange& x, std::vector<Answer> answers, Clock::time_point& now) {
  struct Arrival {
    Clock::time_point at, seen;
    Bytes bytes;
  };
  std::vector<Arrival> inbox;
  Course run;
  Exchange::Step s = x.start(now);
  std::size_t next = 0;
  for (int guard = 0; guard < 100; ++guard) {
    if (!s.warn.empty()) run.warns.push_back(s.warn);
    switch (s.kind) {
      case Kind::Done:
        run.result = render(x.take_result());
        return run;
      case Kind::Send: {
        now += 1ms;  // a driver takes a moment to send
        ++run.attempts;
        EXPECT_EQ(x.frame(), encode(x.request()));
        std::erase_if(inbox, [&](const Arrival& a) { return a.at <= now; });
        for (const Piece& p : next < answers.size() ? answers[next] : kSilence)
          inbox.push_back({now + p.at, now + std::max(p.at, p.seen), p.bytes});
        std::sort(inbox.begin(), inbox.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        ++next;
        s = x.attempt(now);
        break;
      }
      case Kind::Receive: {
        auto space = x.space();
        if (!inbox.empty() && inbox.front().at <= s.until) {
          Arrival a = inbox.front();
          inbox.erase(inbox.begin());
          now = std::max(now, a.seen);
          std::copy(a.bytes.begin(), a.bytes.end(), space.begin());
          s = x.received(a.bytes.size(), now);
        } else {
          now = std::max(now, s.until);
          s = x.received(0, now);
        }
        break;
      }
    }
  }
  ADD_FAILURE() << "the exchange never ended";
  return run;
}

struct Case {
  const char* name;
  Request request;
  Policy policy;
  std::vector<Answer> answers;
  Course expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExchangeRuns : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeRuns, OutcomeAttemptsAndWarns) {
  const Case& c = GetParam();
  ReplyBuffer rx;
  LineBook book;
  Clock::time_point now{};
  Exchange x(c.request, c.policy, kLimit, rx, book);
  const Course run = drive(x, c.answers, now);
  EXPECT_EQ(run.result, c.expected.result);
  EXPECT_EQ(run.attempts, c.expected.attempts);
  EXPECT_EQ(run.warns, c.expected.warns);
}

const std::string kSku = "read_holding_registers(address: 901, count: 1)";
const std::string kSpeeds = "write_multiple_registers(address: 1058, data: [2, 500])";
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Rtu, ExchangeRuns,
    ::testing::Values(
        Case{"reply", kRead, Policy::retried(), {at_once(kReply)}, {"[3]", 1, {}}},
        Case{"reply_in_two_pieces", kRead, Policy::retried(),
             {{{1ms, Bytes(kReply.begin(), kReply.begin() + 3)}, {5ms, Bytes(kReply.begin() + 3, kReply.end())}}},
             {"[3]", 1, {}}},
        Case{"noise_before_reply", kRead, Policy::retried(), {at_once(cat(kNoise, kReply))}, {"[3]", 1, {}}},
        Case{"silence", kRead, Policy::retried(), {kSilence, kSilence, kSilence},
             {"error: " + kSku + " failed after 3 attempts", 3,
              {kSku + " timeout, retry 0/3", kSku + " timeout, retry 1/3", kSku + " timeout, retry 2/3"}}},
        Case{"exception_then_reply", kRead, Policy::retried(), {at_once(kException2), at_once(kReply)},
             {"[3]", 2, {kSku + " failed with exception: IllegalDataAddress, retry 0/3"}}},
        Case{"exception_ends_a_write_of_many", kWriteMany, Policy::retried(), {at_once(kException2On16)},
             {"error: Illegal data address", 1, {kSpeeds + " failed with exception: IllegalDataAddress, retry 0/3"}}},
        Case{"truncated_then_reply", kRead, Policy::retried(),
             {at_once(Bytes(kReply.begin(), kReply.end() - 1)), at_once(kReply)},
             {"[3]", 2, {kSku + " timeout, retry 0/3"}}},
        // A driver held up past the limit still finds the reply that came in time.
        Case{"reply_seen_after_the_limit", kRead, Policy::retried(), {{{49ms, kReply, 90ms}}}, {"[3]", 1, {}}},
        Case{"reply_after_the_limit_answers_the_retry", kRead, Policy::retried(), {{{70ms, kReply}}, kSilence},
             {"[3]", 2, {kSku + " timeout, retry 0/3"}}},
        // Bytes keep coming, none of them a reply: the time is up all the same.
        Case{"noise_seen_after_the_limit", kRead, Policy::retried(),
             {{{10ms, kNoise}, {40ms, kNoise, 70ms}}, at_once(kReply)}, {"[3]", 2, {kSku + " timeout, retry 0/3"}}},
        Case{"late_reply_before_the_retry_is_dropped", kRead, Policy::retried(),
             {{{50500us, kOtherReply}}, at_once(kReply)}, {"[3]", 2, {kSku + " timeout, retry 0/3"}}},
        Case{"once_without_answer", kRead, Policy::once(), {kSilence}, {"error: " + kSku + " timeout", 1,
                                                                        {kSku + " timeout, retry 0/1"}}},
        Case{"reset_without_answer", Request::write_single(1, 1009, 1), Policy::reset(), {kSilence}, {"[]", 1, {}}},
        Case{"reset_answered_by_exception", Request::write_single(1, 1009, 1), Policy::reset(),
             {at_once(framed({0x01, 0x86, 0x02}))}, {"[]", 1, {}}}),
    [](const auto& i) { return std::string(i.param.name); });

// A reply cut anywhere still makes one reply.
TEST(ExchangeRun, ReplyCutAtEverySplitPoint) {
  for (std::size_t cut = 1; cut < kReply.size(); ++cut) {
    ReplyBuffer rx;
    LineBook book;
    Clock::time_point now{};
    Exchange x(kRead, Policy::retried(), kLimit, rx, book);
    const Course run = drive(x, {{{1ms, Bytes(kReply.begin(), kReply.begin() + cut)}, {2ms, Bytes(kReply.begin() + cut, kReply.end())}}}, now);
    EXPECT_EQ(run.result, "[3]") << cut;
    EXPECT_EQ(run.attempts, 1) << cut;
  }
}

TEST(ExchangeRun, TransportFailureIsAFailedAttempt) {
  ReplyBuffer rx;
  LineBook book;
  Exchange x(kRead, Policy::retried(), kLimit, rx, book);
  Clock::time_point now{};
  ASSERT_EQ(x.start(now).kind, Kind::Send);
  ASSERT_EQ(x.attempt(now).kind, Kind::Receive);
  auto s = x.failed("Input/output error", now + 1ms);
  EXPECT_EQ(s.kind, Kind::Send);
  EXPECT_EQ(s.warn, kSku + " failed: Transport(\"Input/output error\"), retry 0/3");
}

// A reply owed to an abandoned request is let pass before the next request goes out, and is not
// taken for its reply; a reply that never comes is waited for two limits at most.
TEST(ExchangeRun, OwedReplyPassesBeforeTheNextRequest) {
  ReplyBuffer rx;
  LineBook book;
  Clock::time_point now{};
  {
    Exchange first(kRead, Policy::once(), kLimit, rx, book);
    EXPECT_EQ(drive(first, {kSilence}, now).result, "error: " + kSku + " timeout");
  }
  ASSERT_TRUE(book.owes());
  Exchange next(kRead, Policy::retried(), kLimit, rx, book);
  auto s = next.start(now);
  ASSERT_EQ(s.kind, Kind::Receive);  // settling first
  EXPECT_EQ(s.until, now + kLimit);  // one more limit after the first one's
  auto space = next.space();
  std::copy(kOtherReply.begin(), kOtherReply.end(), space.begin());
  s = next.received(kOtherReply.size(), now + 10ms);  // the late reply (7) passes
  ASSERT_EQ(s.kind, Kind::Send);
  EXPECT_FALSE(book.owes());
  s = next.attempt(now + 10ms);
  space = next.space();
  std::copy(kReply.begin(), kReply.end(), space.begin());
  s = next.received(kReply.size(), now + 12ms);
  ASSERT_EQ(s.kind, Kind::Done);
  EXPECT_EQ(render(next.take_result()), "[3]");

  LineBook silent;
  silent.sent(kRead, kLimit, now);
  Exchange after(kRead, Policy::retried(), kLimit, rx, silent);
  s = after.start(now + 1ms);
  ASSERT_EQ(s.kind, Kind::Receive);
  s = after.received(0, s.until);
  EXPECT_EQ(s.kind, Kind::Send);
  EXPECT_FALSE(silent.owes());
}

// A reset write that got no answer owes nothing afterwards: the next request goes out at once.
TEST(ExchangeRun, UnansweredResetOwesNothing) {
  ReplyBuffer rx;
  LineBook book;
  Clock::time_point now{};
  Exchange reset(Request::write_single(1, 900, 1), Policy::reset(), 1s, rx, book);
  EXPECT_EQ(drive(reset, {kSilence}, now).result, "[]");
  EXPECT_FALSE(book.owes());
  Exchange next(kRead, Policy::retried(), kLimit, rx, book);
  EXPECT_EQ(next.start(now).kind, Kind::Send);
}

}  // namespace
}  // namespace qz::modbus
