#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modbus/modbus_ctx.h"
#include "support/co_run.h"
#include "support/log_capture.h"
#include "support/pty_responder.h"
#include "utils/runtime.h"

namespace qz::modbus {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::hex_frames;
using testing::logs;
using testing::PtyResponder;
using Texts = std::vector<std::string>;

Texts texts(log::Level level, std::string_view target = kCtxTarget) {
  Texts out;
  for (const auto& r : logs().take())
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

template <class T>
std::string render(const Result<T>& r) {
  if (!r) return "error: " + r.error().message;
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
    return fmt::format("[{}]", fmt::join(*r, ", "));
  } else {
    return fmt::format("{}", *r);
  }
}

class ModbusLine : public ::testing::Test {
 protected:
  void SetUp() override {
    hand_.set_holding(901, {3, 7});
    hand_.set_holding(1001, {1});
    hand_.set_holding(1033, {0x0100});
    hand_.set_input(2000, {10, 20, 30, 40, 50, 60});
    hand_.set_input(2024, {3712});
    hand_.set_input(3000, {0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0});
    auto ctx = open_modbus_ctx(rt_.executor(), hand_.path(), 115200, 1);
    ASSERT_TRUE(ctx) << ctx.error().message;
    ctx_ = std::move(*ctx);
    logs().clear();
  }

  // On the line's worker, as every operation runs.
  template <class T>
  T run(asio::awaitable<T> op) {
    return testing::co_run(ctx_.client->executor(), std::move(op));
  }

  Runtime rt_{2};
  PtyResponder hand_;
  ModbusCtx ctx_;
};

using Op = std::function<asio::awaitable<std::string>(ModbusCtx&)>;

struct RequestCase {
  const char* name;
  Op op;
  std::string frame;
  std::string result;
  std::string trace;
};

class Requests : public ModbusLine, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, FrameResultAndRecord) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(run(c.op(ctx_)), c.result);
  EXPECT_EQ(hex_frames(hand_.requests()), Texts{c.frame});
  EXPECT_EQ(texts(log::Level::Trace), Texts{c.trace});
}

INSTANTIATE_TEST_SUITE_P(
    Modbus, Requests,
    ::testing::Values(
        RequestCase{"read_holding_regs",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_holding_regs(c, 1, 901, 2)); },
                    "01 03 03 85 00 02", "[3, 7]", "read_holding_registers(address: 901, count: 2)"},
        RequestCase{"read_holding_reg",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_holding_reg(c, 1, 901)); },
                    "01 03 03 85 00 01", "3", "read_holding_registers(address: 901, count: 1)"},
        RequestCase{"read_holding_bool_of_high_byte",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_holding_bool(c, 1, 1033)); },
                    "01 03 04 09 00 01", "true", "read_holding_registers(address: 1033, count: 1)"},
        RequestCase{"read_input_regs",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_input_regs(c, 1, 2000, 6)); },
                    "01 04 07 D0 00 06", "[10, 20, 30, 40, 50, 60]", "read_input_registers(address: 2000, count: 6)"},
        RequestCase{"read_input_reg",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_input_reg(c, 1, 2024)); },
                    "01 04 07 E8 00 01", "3712", "read_input_registers(address: 2024, count: 1)"},
        RequestCase{"read_input_string",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_input_string(c, 1, 3000, 10)); },
                    "01 04 0B B8 00 0A", "ABC", "read_input_registers(address: 3000, count: 10)"},
        RequestCase{"write_register",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await write_register(c, 1, 1016, 500)); },
                    "01 06 03 F8 01 F4", "ok", "write_single_register(address: 1016, value: 500)"},
        RequestCase{"write_register_bool",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await write_register_bool(c, 1, 1030, true)); },
                    "01 06 04 06 00 01", "ok", "write_single_register(address: 1030, value: 1)"},
        RequestCase{"write_multiple_registers",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> {
                      std::vector<std::uint16_t> words{2, 500};
                      co_return render(co_await write_multiple_registers(c, 1, 1058, std::move(words)));
                    },
                    "01 10 04 22 00 02 04 00 02 01 F4", "ok", "write_multiple_registers(address: 1058, data: [2, 500])"},
        RequestCase{"write_multiple_registers_of_a_negative_value",
                    [](ModbusCtx& c) -> asio::awaitable<std::string> {
                      std::vector<std::uint16_t> words{static_cast<std::uint16_t>(-100)};
                      co_return render(co_await write_multiple_registers(c, 1, 1034, std::move(words)));
                    },
                    "01 10 04 0A 00 01 02 FF 9C", "ok", "write_multiple_registers(address: 1034, data: [65436])"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ModbusLine, RequestOutsideTheModbusLimitsIsRefusedUnsent) {
  EXPECT_EQ(render(run(write_multiple_registers(ctx_, 1, 936, std::vector<std::uint16_t>{}))),
            "error: write_multiple_registers(address: 936, data: []) failed: register count 0 outside 1..123");
  EXPECT_EQ(render(run(read_input_regs(ctx_, 1, 4300, 126))),
            "error: read_input_registers(address: 4300, count: 126) failed: register count 126 outside 1..125");
  EXPECT_TRUE(hand_.requests().empty());
}

TEST_F(ModbusLine, SlaveIsSelectedWhenItChangesAndStaysSelected) {
  hand_.set_slaves({1, 2});
  EXPECT_EQ(render(run(read_holding_reg(ctx_, 2, 901))), "3");
  EXPECT_EQ(ctx_.slave, 2);
  EXPECT_EQ(render(run(read_holding_reg(ctx_, 1, 901))), "3");
  EXPECT_EQ(render(run(read_holding_reg(ctx_, 1, 901))), "3");
  EXPECT_EQ(ctx_.slave, 1);
  EXPECT_EQ(ctx_.client->slave(), 1);
  const auto frames = hand_.requests();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0][0], 2);
  EXPECT_EQ(frames[1][0], 1);
  EXPECT_EQ(frames[2][0], 1);
}

struct FaultCase {
  const char* name;
  std::vector<Fault> faults;
  Op op;
  std::size_t frames;
  std::string result;
  Texts warns;
};

class Faults : public ModbusLine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AttemptsRecordsAndOutcome) {
  const FaultCase& c = GetParam();
  for (const Fault& f : c.faults) hand_.push_fault(f);
  EXPECT_EQ(run(c.op(ctx_)), c.result);
  EXPECT_EQ(hand_.requests().size(), c.frames);
  EXPECT_EQ(texts(log::Level::Warn), c.warns);
}

const Op kReadSku = [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await read_holding_reg(c, 1, 901)); };
const Op kWriteSpeed = [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await write_register(c, 1, 1016, 500)); };
const Op kWriteSpeeds = [](ModbusCtx& c) -> asio::awaitable<std::string> {
  std::vector<std::uint16_t> words{2, 500};
  co_return render(co_await write_multiple_registers(c, 1, 1058, std::move(words)));
};
const Op kReboot = [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await write_register(c, 1, 1009, 1)); };
const Op kEnterOta = [](ModbusCtx& c) -> asio::awaitable<std::string> { co_return render(co_await write_register(c, 1, 900, 1)); };
const Op kReadSkuOnce = [](ModbusCtx& c) -> asio::awaitable<std::string> {
  co_return render(co_await read_holding_regs(c, 1, 901, 1, Policy::once()));
};
const Op kWriteSpeedsOnce = [](ModbusCtx& c) -> asio::awaitable<std::string> {
  std::vector<std::uint16_t> words{2, 500};
  co_return render(co_await write_multiple_registers(c, 1, 1058, std::move(words), Policy::once()));
};
const Op kRebootRetried = [](ModbusCtx& c) -> asio::awaitable<std::string> {
  co_return render(co_await write_register(c, 1, 1009, 1, Policy::retried()));
};

const std::string kSku = "read_holding_registers(address: 901, count: 1)";
const std::string kSpeed = "write_single_register(address: 1016, value: 500)";
const Fault kSilence{Fault::Kind::Silence};
const Fault kAddressException{Fault::Kind::Exception, 0ms, 2};

INSTANTIATE_TEST_SUITE_P(
    Modbus, Faults,
    ::testing::Values(
        FaultCase{"silence", {kSilence, kSilence, kSilence}, kReadSku, 3, "error: " + kSku + " failed after 3 attempts",
                  {kSku + " timeout, retry 0/3", kSku + " timeout, retry 1/3", kSku + " timeout, retry 2/3"}},
        FaultCase{"silent_write", {kSilence, kSilence, kSilence}, kWriteSpeed, 3, "error: " + kSpeed + " failed after 3 attempts",
                  {kSpeed + " timeout, retry 0/3", kSpeed + " timeout, retry 1/3", kSpeed + " timeout, retry 2/3"}},
        FaultCase{"silence_then_reply", {kSilence}, kReadSku, 2, "3", {kSku + " timeout, retry 0/3"}},
        FaultCase{"noise_before_reply", {Fault{Fault::Kind::Noise}}, kReadSku, 1, "3", {}},
        FaultCase{"truncated_reply", {Fault{Fault::Kind::Truncate}}, kReadSku, 2, "3", {kSku + " timeout, retry 0/3"}},
        FaultCase{"exception_on_read_is_retried", {kAddressException, kAddressException}, kReadSku, 3, "3",
                  {kSku + " failed with exception: IllegalDataAddress, retry 0/3",
                   kSku + " failed with exception: IllegalDataAddress, retry 1/3"}},
        FaultCase{"custom_exception_every_time",
                  {Fault{Fault::Kind::Exception, 0ms, 7}, Fault{Fault::Kind::Exception, 0ms, 7},
                   Fault{Fault::Kind::Exception, 0ms, 7}},
                  kReadSku, 3, "error: " + kSku + " failed after 3 attempts",
                  {kSku + " failed with exception: Custom(7), retry 0/3", kSku + " failed with exception: Custom(7), retry 1/3",
                   kSku + " failed with exception: Custom(7), retry 2/3"}},
        FaultCase{"exception_on_write_multiple_ends_it", {kAddressException}, kWriteSpeeds, 1, "error: Illegal data address",
                  {"write_multiple_registers(address: 1058, data: [2, 500]) failed with exception: IllegalDataAddress, retry 0/3"}},
        FaultCase{"reboot_answered_by_exception", {kAddressException}, kReboot, 1, "ok", {}},
        FaultCase{"reboot_without_answer", {kSilence}, kReboot, 1, "ok", {}},
        FaultCase{"update_mode_without_answer", {kSilence}, kEnterOta, 1, "ok", {}},
        FaultCase{"once_without_answer_is_not_repeated", {kSilence}, kReadSkuOnce, 1, "error: " + kSku + " timeout",
                  {kSku + " timeout, retry 0/1"}},
        FaultCase{"once_answered_by_exception_is_not_repeated", {kAddressException}, kReadSkuOnce, 1,
                  "error: " + kSku + " failed with exception: IllegalDataAddress",
                  {kSku + " failed with exception: IllegalDataAddress, retry 0/1"}},
        FaultCase{"once_answered_after_noise", {Fault{Fault::Kind::Noise}}, kReadSkuOnce, 1, "[3]", {}},
        FaultCase{"once_write_cut_short", {Fault{Fault::Kind::Truncate}}, kWriteSpeedsOnce, 1,
                  "error: write_multiple_registers(address: 1058, data: [2, 500]) timeout",
                  {"write_multiple_registers(address: 1058, data: [2, 500]) timeout, retry 0/1"}},
        // The policy a caller names wins over the one the address implies.
        FaultCase{"reboot_register_written_with_retries", {kSilence, kAddressException}, kRebootRetried, 3, "ok",
                  {"write_single_register(address: 1009, value: 1) timeout, retry 0/3",
                   "write_single_register(address: 1009, value: 1) failed with exception: IllegalDataAddress, retry 1/3"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The device answers the first request too late and then answers the retry: the retry takes
// the late reply (the same question), and the reply to the retry is not taken for the next request.
// At 1200 bit/s an attempt to read one register may take 175 ms: the reply comes well after the
// first attempt's limit and well inside the retry's, however busy the machine.
constexpr std::uint32_t kSlowBaud = 1200;

TEST_F(ModbusLine, LateReplyIsNotTakenForTheNextRequest) {
  ModbusCtx slow = open_modbus_ctx(rt_.executor(), hand_.path(), kSlowBaud, 1).value();
  logs().clear();
  hand_.set_processing(10ms);
  hand_.push_fault({Fault::Kind::Late, 250ms});
  EXPECT_EQ(render(run(read_holding_reg(slow, 1, 901))), "3");
  EXPECT_EQ(render(run(read_holding_reg(slow, 1, 1001))), "1");
  EXPECT_EQ(hex_frames(hand_.requests()), (Texts{"01 03 03 85 00 01", "01 03 03 85 00 01", "01 03 03 E9 00 01"}));
  EXPECT_EQ(texts(log::Level::Warn), Texts{kSku + " timeout, retry 0/3"});
}

// A reply is allowed the time its bytes need on the wire besides the fixed allowance.
TEST(AttemptLimit, GrowsWithTheLineTimeOfRequestAndReply) {
  struct Row {
    std::uint32_t baud;
    Request request;
    std::chrono::nanoseconds limit;
  };
  const Row rows[] = {
      {19200, Request::read_input(1, 4300, 94), 50ms + std::chrono::nanoseconds((8 + 193) * 10 * 1'000'000'000LL / 19200)},
      {115200, Request::read_holding(1, 901, 1), 50ms + std::chrono::nanoseconds((8 + 7) * 10 * 1'000'000'000LL / 115200)},
      {9600, Request::write_multiple(1, 920, std::vector<std::uint16_t>(16, 0)),
       50ms + std::chrono::nanoseconds((9 + 32 + 8) * 10 * 1'000'000'000LL / 9600)},
  };
  for (const Row& r : rows) EXPECT_EQ(attempt_limit(r.request, r.baud), r.limit) << r.baud;
}

TEST_F(ModbusLine, LongReplyAtALowRateGetsItsLineTime) {
  ModbusCtx slow = open_modbus_ctx(rt_.executor(), hand_.path(), 9600, 1).value();
  std::vector<std::uint16_t> block(94, 7);
  hand_.set_input(4300, block);
  // 201 bytes take about 209 ms at 9600 baud; the pty delivers at once, so play the wire time.
  hand_.set_processing(150ms);
  EXPECT_EQ(render(run(read_input_regs(slow, 1, 4300, 94))), render(Result<std::vector<std::uint16_t>>(block)));
  EXPECT_TRUE(texts(log::Level::Warn).empty());
}

// A closed context sends nothing and says so at once; its port is free for a new context.
TEST_F(ModbusLine, ClosedContextFailsAtOnceAndClosesTwice) {
  EXPECT_TRUE(run(close_modbus_ctx(ctx_)));
  EXPECT_TRUE(run(close_modbus_ctx(ctx_)));
  EXPECT_EQ(render(run(read_holding_reg(ctx_, 1, 901))), "error: serial port " + hand_.path() + " is closed");
  EXPECT_TRUE(logs().take().empty());
  EXPECT_TRUE(hand_.requests().empty());
  ModbusCtx again = open_modbus_ctx(rt_.executor(), hand_.path(), 115200, 1).value();
  EXPECT_EQ(render(testing::co_run(again.client->executor(), read_holding_reg(again, 1, 901))), "3");
}

TEST_F(ModbusLine, OpeningRecordsAndFailure) {
  auto other = open_modbus_ctx(rt_.executor(), hand_.path(), 460800, 9);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->slave, 9);
  EXPECT_EQ(other->port_name, hand_.path());
  EXPECT_EQ(texts(log::Level::Info), (Texts{"open serial port: " + hand_.path() + ", baudrate: 460800",
                                            "serial port opened: " + hand_.path()}));
  auto missing = open_modbus_ctx(rt_.executor(), "/dev/no-such-port", 115200, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_EQ(texts(log::Level::Info), Texts{"open serial port: /dev/no-such-port, baudrate: 115200"});
}

// Cancelling leaves no attempt behind: no record, and the reply still owed is not taken for the
// next request's.
TEST_F(ModbusLine, CancelledRequestLeavesTheBusInStep) {
  hand_.set_processing(30ms);
  const auto strand = ctx_.client->executor();
  asio::cancellation_signal cancel;
  auto fut = asio::co_spawn(strand, testing::optional_of(read_holding_reg(ctx_, 1, 901)),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(hand_.wait_requests(1));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_THROW(fut.get(), asio::system_error);
  EXPECT_EQ(render(run(read_holding_reg(ctx_, 1, 1001))), "1");
  EXPECT_TRUE(texts(log::Level::Warn).empty());
  EXPECT_EQ(hex_frames(hand_.requests()), (Texts{"01 03 03 85 00 01", "01 03 03 E9 00 01"}));
}

// Cancelled right after sending, the request is answered later than one time limit: the reply
// must still not be taken for the next request, whose register holds another value.
TEST_F(ModbusLine, LateReplyToACancelledRequestIsNotTakenForTheNext) {
  ModbusCtx slow = open_modbus_ctx(rt_.executor(), hand_.path(), kSlowBaud, 1).value();
  logs().clear();
  hand_.set_processing(5ms);
  hand_.push_fault({Fault::Kind::Late, 250ms});
  const auto strand = slow.client->executor();
  asio::cancellation_signal cancel;
  auto fut = asio::co_spawn(strand, testing::optional_of(read_holding_reg(slow, 1, 901)),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(hand_.wait_requests(1));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_THROW(fut.get(), asio::system_error);
  EXPECT_EQ(render(run(read_holding_reg(slow, 1, 1001))), "1");
  EXPECT_TRUE(texts(log::Level::Warn).empty());
}

// A request sent once whose reply comes after its limit: the request fails, and the reply, still
// owed, is let pass before the next request, whose register holds another value.
TEST_F(ModbusLine, LateReplyToARequestSentOnceIsNotTakenForTheNext) {
  ModbusCtx slow = open_modbus_ctx(rt_.executor(), hand_.path(), kSlowBaud, 1).value();
  logs().clear();
  hand_.set_processing(5ms);
  hand_.push_fault({Fault::Kind::Late, 250ms});
  EXPECT_EQ(render(run(read_holding_regs(slow, 1, 901, 1, Policy::once()))), "error: " + kSku + " timeout");
  EXPECT_EQ(render(run(read_holding_reg(slow, 1, 1001))), "1");
  EXPECT_EQ(hex_frames(hand_.requests()), (Texts{"01 03 03 85 00 01", "01 03 03 E9 00 01"}));
  EXPECT_EQ(texts(log::Level::Warn), Texts{kSku + " timeout, retry 0/1"});
}

// A hand that resets on the write never answers it: once its wait is over, nothing is owed, and
// the next request goes out at once instead of waiting for a reply that will not come.
TEST_F(ModbusLine, UnansweredResetWriteLetsTheNextRequestGoAtOnce) {
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> arrived;
  hand_.on_request([&](const testing::Bytes&) {
    std::lock_guard lk(m);
    arrived.push_back(std::chrono::steady_clock::now());
  });
  hand_.push_fault(kSilence);
  EXPECT_EQ(render(run(write_register(ctx_, 1, kRebootRegister, 1))), "ok");
  EXPECT_EQ(render(run(read_holding_reg(ctx_, 1, 901))), "3");
  std::lock_guard lk(m);
  ASSERT_EQ(arrived.size(), 2u);
  // The reset's own wait, and not a second one for its reply (which would make it twice as long).
  EXPECT_LT(arrived[1] - arrived[0], kResetWait + 500ms);
}

asio::awaitable<bool> hold_until(CtxHandle h, asio::steady_timer& gate) {
  auto held = co_await h->lock();
  co_await gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return true;
}

// Two contexts on one port share its line: one worker, one lock, whichever name opened the port.
TEST(ModbusLines, ContextsOnOnePortShareTheLineAndOtherPortsDoNot) {
  Runtime rt{2};
  PtyResponder a, b;
  auto first = make_ctx_handle(open_modbus_ctx(rt.executor(), a.path(), 115200, 1).value());
  const std::string alias = ::testing::TempDir() + "qz_modbus_alias";
  std::remove(alias.c_str());
  ASSERT_EQ(::symlink(a.path().c_str(), alias.c_str()), 0);
  auto second = make_ctx_handle(open_modbus_ctx(rt.executor(), alias, 115200, 1).value());
  std::remove(alias.c_str());
  auto elsewhere = make_ctx_handle(open_modbus_ctx(rt.executor(), b.path(), 115200, 1).value());
  EXPECT_EQ(first->executor(), second->executor());

  auto take = [](CtxHandle h) -> asio::awaitable<bool> {
    auto held = co_await h->lock();
    co_return true;
  };
  // The first context holds the lock until the gate opens; its worker stays free meanwhile.
  asio::steady_timer gate(first->executor(), std::chrono::hours(1));
  auto hold = asio::co_spawn(first->executor(), hold_until(first, gate), asio::use_future);
  auto waiting = asio::co_spawn(second->executor(), take(second), asio::use_future);
  EXPECT_TRUE(testing::co_run(elsewhere->executor(), take(elsewhere)));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  asio::post(first->executor(), [&] { gate.cancel(); });
  EXPECT_TRUE(hold.get());
  EXPECT_TRUE(waiting.get());
}

// An operation that took the line for the test thread, as the caller's event loop does: its
// exchange starts there (the request goes out) and is then driven no further, as by a loop nobody
// runs again, unless the test steps it.
class StoppedDriver final : public ExchangeDriver {
 public:
  void drive(RtuClient& client, std::shared_ptr<AwayExchange> x, std::function<void(bool)> done) override {
    port = client.port();
    away = std::move(x);
    away->start();
    this->done = std::move(done);
  }

  std::shared_ptr<PortFd> port;
  std::shared_ptr<AwayExchange> away;
  std::function<void(bool)> done;
};

asio::awaitable<std::string> in_lock(CtxHandle h, Op op) {
  auto locked = co_await h->lock();
  co_return co_await op(locked.ctx());
}

class AwayLine : public ModbusLine {
 protected:
  void SetUp() override {
    ModbusLine::SetUp();
    h_ = make_ctx_handle(std::move(ctx_));
  }

  // Starts `op` on the test thread's own io_context with the line taken for it there.
  void start_away(Op op) {
    ASSERT_TRUE(h_->take_here());
    asio::co_spawn(here_, in_lock(h_, std::move(op)), [this](std::exception_ptr, std::string r) { away_result_ = r; });
    {
      ExchangeDriver::Scope scope(&driver_);
      here_.poll();
    }
    h_->give_back_here();
    ASSERT_TRUE(driver_.away) << "the operation started no exchange";
  }

  std::string step_readable() {
    auto next = driver_.away->step([](PortExchange& io) { return io.readable(); });
    return !next ? "refused" : next->wait == PortExchange::Wait::Done ? "done" : "waits";
  }

  CtxHandle h_;
  asio::io_context here_;
  StoppedDriver driver_;
  std::optional<std::string> away_result_;
};

class LeftBehind : public AwayLine, public ::testing::WithParamInterface<FaultCase> {};

// Its driver stops: an operation of the worker waiting for the line gets it once the worker has
// run the exchange's attempts to their end, and the exchange's outcome waits for the driver, which
// may touch nothing of the line any more. The line is given back once: when the operation that
// was left behind ends later, the line stays with whoever holds it then.
TEST_P(LeftBehind, WorkerRunsTheExchangeToItsEndAndGivesTheLineOnOnce) {
  const FaultCase& c = GetParam();
  hand_.set_processing(2ms);
  for (const Fault& f : c.faults) hand_.push_fault(f);
  start_away(c.op);
  EXPECT_EQ(testing::co_run(h_->executor(), in_lock(h_, [](ModbusCtx& ctx) -> asio::awaitable<std::string> {
              co_return render(co_await read_holding_reg(ctx, 1, 1001));
            })),
            "1");
  Texts sent(c.frames, hex_frames(hand_.requests()).front());
  sent.push_back("01 03 03 E9 00 01");
  EXPECT_EQ(hex_frames(hand_.requests()), sent);
  EXPECT_EQ(texts(log::Level::Warn), c.warns);
  ASSERT_TRUE(driver_.away->finished());
  EXPECT_EQ(step_readable(), "refused");

  ASSERT_TRUE(h_->line()->lock.try_lock());  // someone else's hold
  driver_.done(true);                       // the loop runs again
  here_.poll();
  EXPECT_EQ(away_result_, c.result);
  EXPECT_FALSE(h_->line()->lock.try_lock());
  h_->line()->lock.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Modbus, LeftBehind,
    ::testing::Values(FaultCase{"answered", {}, kReadSku, 1, "3", {}},
                      FaultCase{"silent", {kSilence, kSilence, kSilence}, kReadSku, 3,
                                "error: " + kSku + " failed after 3 attempts",
                                {kSku + " timeout, retry 0/3", kSku + " timeout, retry 1/3", kSku + " timeout, retry 2/3"}},
                      // A request that moves the device on is not repeated by the worker either.
                      FaultCase{"silent_sent_once", {kSilence}, kWriteSpeedsOnce, 1,
                                "error: write_multiple_registers(address: 1058, data: [2, 500]) timeout",
                                {"write_multiple_registers(address: 1058, data: [2, 500]) timeout, retry 0/1"}}),
    [](const auto& i) { return std::string(i.param.name); });

// With nobody waiting for the line, a driver that falls behind keeps its exchange: a reply that
// came in time is still its own.
TEST_F(AwayLine, DriverBehindWithNobodyWaitingKeepsItsExchange) {
  start_away(kReadSku);
  pollfd reply{driver_.port->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&reply, 1, 5000), 1);
  std::this_thread::sleep_for(limit_of(Policy::retried(), Request::read_holding(1, 901, 1), 115200) + 3 * kAwayGrace);
  EXPECT_EQ(step_readable(), "done");
  EXPECT_FALSE(driver_.away->taken());
  driver_.done(true);
  here_.poll();
  EXPECT_EQ(away_result_, "3");
  EXPECT_TRUE(texts(log::Level::Warn).empty());
  EXPECT_EQ(hex_frames(hand_.requests()), Texts{"01 03 03 85 00 01"});
}

// A line that delivers more noise than the buffer holds still yields the reply that follows it.
TEST(ReplyBuffer, ReplyAfterAFloodOfNoise) {
  const Request req = Request::read_holding(1, 901, 1);
  const std::vector<std::uint8_t> reply = {0x01, 0x03, 0x02, 0x00, 0x03, 0xF8, 0x45};
  ReplyBuffer rx;
  std::size_t fed = 0;
  while (fed < 3 * kMaxFrameSize) {
    auto space = rx.space();
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min<std::size_t>(space.size(), 97);
    std::fill_n(space.begin(), n, 0x01);  // the slave's own address, over and over
    rx.commit(n);
    fed += n;
    EXPECT_FALSE(rx.take(req));
  }
  auto space = rx.space();
  ASSERT_GE(space.size(), reply.size());
  std::copy(reply.begin(), reply.end(), space.begin());
  rx.commit(reply.size());
  auto got = rx.take(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->words, std::vector<std::uint16_t>{3});
}

}  // namespace
}  // namespace qz::modbus
