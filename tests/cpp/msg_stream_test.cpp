/*
 * Runs the message-stream task that reads a parser's broadcast channel and routes kit messages.
 * Sensor data packets go into the afe, imu, mag and flex sample buffers, other messages go to the
 * msg_resp callback as device id and JSON text, and dongle messages also produce an Info record.
 * Tasks run on io_contexts that the test polls by hand, and the callback runs on a lane that
 * settle drains, so each check sees a finished state. Further tests cover a second start taking
 * over, finishing and ending of runs, lag, and the MessageSubscription coroutine that hands JSON
 * text to awaiting callers.
 */
#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "proto/msg_stream.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/proto_util.h"
#include "uvo/data.h"
#include "uvo/msg_resp_callback.h"
#include "uvo/sample_buffer.h"

namespace qz {
namespace {

using testing::ByteVec;
using testing::make_frame;

// Builds a kit frame from the given source module to module 1, the app, with a payload written as
// protobuf text.
ByteVec kit_frame(std::uint8_t source, std::string_view type, std::string_view text) {
  return make_frame(MsgType::Uvo, source, 1, proto::encode(*proto::testing::make(type, text)));
}

// One callback call as the fixture records it; equality and PrintTo let EXPECT_EQ compare and
// print whole call lists.
struct Call {
  std::string device_id;
  std::string json;
  bool operator==(const Call&) const = default;
  friend void PrintTo(const Call& c, std::ostream* os) { *os << c.device_id << " " << c.json; }
};

// A parser with message-stream tasks on an io_context run by the test thread, the kit's routing
// as the module installs it, and the process-wide buffers and callback reset around each test. The
// callback runs on a caller thread: settle() waits until it has had what was handled so far.
class MessageStream : public ::testing::Test {
 protected:
  // The buffers are process-wide, so each test starts from empty buffers with limit 1000 and
  // installs its own callback that appends to calls.
  void SetUp() override {
    route_kit_messages();
    for_each_buffer([](auto& b) {
      b.clear();
      b.set_limit(1000);
    });
    kit_slots().msg_resp.set([this](const std::string& id, const std::string& json) { calls.push_back({id, json}); });
  }
  // The installed callback captures this fixture, so it is cleared before the fixture is
  // destroyed.
  void TearDown() override { kit_slots().msg_resp.clear(); }

  template <class F>
  static void for_each_buffer(F&& f) {
    f(afe_buffer());
    f(imu_buffer());
    f(mag_buffer());
    f(flex_buffer());
  }

  // Spawns the task on a clone of the parser and polls once, so the task runs until it first waits
  // and has subscribed by then.
  void start() {
    asio::co_spawn(io, message_stream_body(parser->clone()), asio::detached);
    io.poll();
  }
  void settle() {
    // Once the parser is reset, slot still holds the stream slot that the task's kit channel hangs
    // from.
    const std::shared_ptr<MessageStreamSlot>& current = parser ? parser->stream_slot() : slot;
    std::shared_ptr<KitChannel> channel;
    {
      std::lock_guard lk(current->mutex);
      channel = current->kit;
    }
    // With no kit channel yet there is no lane to wait on.
    if (!channel) return;
    const std::shared_ptr<callback::Lane>& lane = channel->lane;
    std::promise<void> done;
    // The marker runs after the callbacks queued on the lane before it, so once the future is
    // ready calls holds them all.
    lane->post_kept([&done] { done.set_value(); });
    done.get_future().wait();
  }
  // Returns only the records of handling: Trace records and the parser's own are dropped, so tests
  // can count exact records.
  std::vector<testing::Captured> feed(const ByteVec& bytes) {
    testing::logs().clear();
    parser->receive_data(bytes);
    // poll runs the task through every published message without blocking; settle then waits for
    // the callbacks it posted.
    io.poll();
    settle();
    std::vector<testing::Captured> out;
    for (auto& r : testing::logs().take())
      if (r.level != log::Level::Trace && r.target != "qz_device_sdk::proto::msg_parser") out.push_back(r);
    return out;
  }
  // Sizes in the order afe, imu, mag, flex, the order in which for_each_buffer visits them.
  std::array<std::size_t, 4> sizes() {
    std::array<std::size_t, 4> n{};
    std::size_t i = 0;
    for_each_buffer([&](auto& b) { n[i++] = b.snapshot().size(); });
    return n;
  }

  asio::io_context io;
  // Optional, so tests can replace the parser with emplace or destroy it with reset.
  std::optional<MessageParser> parser{std::in_place, "dev-1", MsgType::Uvo};
  std::shared_ptr<MessageStreamSlot> slot = parser->stream_slot();  // outlives the parser
  // Appended to from the callback; tests read it only after settle.
  std::vector<Call> calls;
};

// buffered gives the expected sample count per buffer after one frame.
struct RouteCase {
  const char* name;
  std::uint8_t source;
  const char* type;
  const char* text;
  std::array<std::size_t, 4> buffered;  // afe, imu, mag, flex
  const char* callback_json;            // nullptr: not called
  const char* info;                     // the Info record, nullptr: none
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class Routes : public MessageStream, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, KitMessage) {
  const RouteCase& c = GetParam();
  start();
  auto records = feed(kit_frame(c.source, c.type, c.text));
  EXPECT_EQ(sizes(), c.buffered);
  if (c.callback_json != nullptr) {
    EXPECT_EQ(calls, (std::vector<Call>{{"dev-1", c.callback_json}}));
  } else {
    EXPECT_TRUE(calls.empty());
  }
  if (c.info != nullptr) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "qz_device_sdk::uvo::data");
    EXPECT_EQ(records[0].message, c.info);
  } else {
    EXPECT_TRUE(records.empty());
  }
}

// A data packet goes to its buffer and suppresses the callback even next to a response field; a
// message with no packet, or only imu_data2, goes to the callback; a dongle message also yields an
// Info record with its debug text.
INSTANTIATE_TEST_SUITE_P(
    MessageStream, Routes,
    ::testing::Values(
        RouteCase{"afe_and_imu_packets", 3, "uvo_proto.SensorApp", "msg_id: 1 afe_data { seq_num: 1 } imu_data { seq_num: 2 }",
                  {1, 1, 0, 0}, nullptr, nullptr},
        RouteCase{"mag_and_flex_packets", 3, "uvo_proto.SensorApp", "mag_data { seq_num: 1 } flex_data { seq_num: 1 }",
                  {0, 0, 1, 1}, nullptr, nullptr},
        RouteCase{"packet_wins_over_response", 3, "uvo_proto.SensorApp", "afe_data { } afe_resp { }", {1, 0, 0, 0},
                  nullptr, nullptr},
        RouteCase{"sensor_response", 3, "uvo_proto.SensorApp", "msg_id: 7", {0, 0, 0, 0},
                  R"({"Sensor2App":{"msgId":7}})", nullptr},
        RouteCase{"second_imu_not_buffered", 3, "uvo_proto.SensorApp", "imu_data2 { seq_num: 3 }", {0, 0, 0, 0},
                  R"({"Sensor2App":{"imuData2":{"seqNum":3}}})", nullptr},
        RouteCase{"dongle_message", 2, "uvo_proto.DongleApp", "msg_id: 4", {0, 0, 0, 0}, R"({"Dongle2App":{"msgId":4}})",
                  "Received message: Dongle2App(DongleApp { msg_id: 4, error: ErrNone, device_info: None, "
                  "setup_info: None, pairing_status: None, ota_resp: None })"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(MessageStream, HandMessagesAreOnlyLogged) {
  // A Vorak parser replaces the kit one before start, so the task clones this one.
  parser.emplace("hand-1", MsgType::Vorak);
  start();
  auto records = feed(make_frame(MsgType::Vorak, 2, 3, {}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sizes(), (std::array<std::size_t, 4>{}));
  // The single record left after feed's filtering is the Debug line; nothing is buffered or called
  // back.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "qz_device_sdk::proto::enums");
  EXPECT_EQ(records[0].message,
            "Received message, device_id: hand-1, message: Vorak(Mtr2App(UMtrToApp { ota_resp: None, sys_log: None, "
            "device_info_feedback: None, factory_resp: None, hand_info_resp: None }))");
}

TEST_F(MessageStream, WithoutCallbackOnlyLogs) {
  // With no callback set, a dongle message still logs its Info record and a sensor response logs
  // nothing.
  kit_slots().msg_resp.clear();
  start();
  EXPECT_EQ(feed(kit_frame(2, "uvo_proto.DongleApp", "")).size(), 1u);
  EXPECT_TRUE(feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1")).empty());
}

TEST_F(MessageStream, UnwritableMessageGivesTheCallbackEmptyText) {
  start();
  feed(make_frame(MsgType::Uvo, 3, 1, {0x18, 0x63}));  // device_event 99 names no row
  // When writing the JSON fails, the callback is still called, with empty text.
  EXPECT_EQ(calls, (std::vector<Call>{{"dev-1", ""}}));
}

TEST_F(MessageStream, CallbackMayReplaceItself) {
  int replaced_calls = 0;
  // The first call installs a new callback from inside the callback itself; the second message
  // must reach the replacement and only the replacement.
  kit_slots().msg_resp.set([&](const std::string&, const std::string&) {
    kit_slots().msg_resp.set([&](const std::string&, const std::string&) { ++replaced_calls; });
  });
  start();
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1"));
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 2"));
  EXPECT_EQ(replaced_calls, 1);
}

TEST_F(MessageStream, ZeroLimitKeepsTheBufferEmpty) {
  // Limit 0 keeps nothing; limit 2 over four imu packets keeps seq_num 2 and 3.
  afe_buffer().set_limit(0);
  imu_buffer().set_limit(2);
  start();
  for (int i = 0; i < 4; ++i) feed(kit_frame(3, "uvo_proto.SensorApp", fmt::format("afe_data {{ }} imu_data {{ seq_num: {} }}", i)));
  EXPECT_TRUE(afe_buffer().snapshot().empty());
  const auto imu = imu_buffer().snapshot();
  ASSERT_EQ(imu.size(), 2u);
  EXPECT_EQ(imu[0].seq_num, 2u);  // the newest two, oldest first
  EXPECT_EQ(imu[1].seq_num, 3u);
}

TEST_F(MessageStream, ASecondStartTakesOverTheFirst) {
  start();
  // Two starts on the same parser, yet each message is handled once: one flex sample buffered and
  // one callback.
  start();
  feed(kit_frame(3, "uvo_proto.SensorApp", "flex_data { }"));
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1"));
  EXPECT_EQ(flex_buffer().snapshot().size(), 1u);
  EXPECT_EQ(calls.size(), 1u);
}

// Messages the old task had not taken yet go to the new one: none is skipped, none handled twice,
// and the order holds.
TEST_F(MessageStream, TakingOverLosesNothing) {
  start();
  for (std::uint32_t id = 1; id <= 3; ++id)
    parser->receive_data(kit_frame(3, "uvo_proto.SensorApp", fmt::format("msg_id: {}", id)));
  asio::io_context other;
  // Starts a replacement task on a second executor while three messages still wait for the first
  // task.
  start_message_stream_task(*parser, other.get_executor());
  io.poll();  // the old task wakes to find itself replaced
  other.poll();
  parser->receive_data(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 4"));
  io.poll();
  other.poll();
  settle();
  std::vector<std::string> got;
  for (const Call& c : calls) got.push_back(c.json);
  // The three messages taken over and the one published after the handover each arrive once, in
  // order.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"Sensor2App":{"msgId":1}})", R"({"Sensor2App":{"msgId":2}})",
                                           R"({"Sensor2App":{"msgId":3}})", R"({"Sensor2App":{"msgId":4}})"}));
  parser.reset();  // the new task ends while its io_context still exists
  // run returns once the new task has ended.
  other.run();
}

TEST_F(MessageStream, FinishedRunHandlesWhatWasPublishedThenEnds) {
  MessageStreamRun run = start_message_stream_task(*parser, io.get_executor());
  parser->receive_data(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1"));
  // finish ends the run's source: msg_id 1, published before it, is still handled, and msg_id 2,
  // published after it, is not.
  run.finish();
  parser->receive_data(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 2"));  // after the source ended
  io.run();  // returns only once the task has ended, with the parser still alive
  settle();
  EXPECT_EQ(calls, (std::vector<Call>{{"dev-1", R"({"Sensor2App":{"msgId":1}})"}}));
  // io ran out of work and must be restarted before it can be polled again.
  io.restart();
  start();  // a new start subscribes afresh
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 3"));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MessageStream, FinishingAReplacedRunLeavesTheNewTask) {
  MessageStreamRun first = start_message_stream_task(*parser, io.get_executor());
  // The second start takes over, so finishing first stops nothing and both messages still reach
  // the callback.
  start_message_stream_task(*parser, io.get_executor());
  first.finish();
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1"));
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 2"));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MessageStream, SubscribesWhenTheStartRunsNotBefore) {
  // Spawned but not polled, so the task has not subscribed yet.
  asio::co_spawn(io, message_stream_body(parser->clone()), asio::detached);
  parser->receive_data(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1"));  // before the start ran
  io.poll();
  feed(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 2"));
  EXPECT_EQ(calls, (std::vector<Call>{{"dev-1", R"({"Sensor2App":{"msgId":2}})"}}));
}

TEST_F(MessageStream, EndsAfterTheLastParserIsGone) {
  start();
  parser->receive_data(kit_frame(3, "uvo_proto.SensorApp", "msg_id: 1"));
  // With the last parser gone, the task handles the message already published and then ends, so
  // io.run returns; settle falls back to slot.
  parser.reset();
  io.run();  // returns only once the task has ended
  settle();
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(MessageStream, FallingBehindLosesTheOldestAndGoesOn) {
  start();
  // 4000 copies per chunk times 5 chunks publish 20000 mag messages before the task runs at all.
  const ByteVec frame = kit_frame(3, "uvo_proto.SensorApp", "mag_data { }");
  ByteVec chunk;
  for (int i = 0; i < 4000; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
  testing::logs().clear();
  for (int i = 0; i < 5; ++i) parser->receive_data(chunk);  // 20000 messages, none handled yet
  // The limit is raised above 20000, so the buffer keeps everything the task receives and its size
  // counts what was delivered.
  mag_buffer().set_limit(100000);
  io.poll();
  std::vector<std::string> warnings;
  for (const auto& r : testing::logs().take())
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  // One Warn record: the 3616 lost plus the kChannelSlots still held make up the 20000 published.
  EXPECT_EQ(warnings, std::vector<std::string>{"Message stream fell behind, 3616 messages lost, device_id: dev-1"});
  EXPECT_EQ(mag_buffer().snapshot().size(), kChannelSlots);
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// The subscription behind a Python MessageStream, read through its coroutine on a test io_context.
class Subscription : public ::testing::Test {
 protected:
  // Spawns calls coroutines, each awaiting one next_json, runs io until all have finished, then
  // restarts io for the next use.
  std::vector<std::string> next(int calls) {
    std::vector<std::string> out(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) spawn_next(out[static_cast<std::size_t>(i)]);
    io.run();
    io.restart();
    return out;
  }
  void spawn_next(std::string& out) {
    asio::co_spawn(
        io,
        [this, &out]() -> asio::awaitable<void> {
          // A failed result is written as "error: " followed by its message, so errors compare as
          // text.
          Result<std::string> r = co_await sub.next_json();
          out = r ? *r : "error: " + r.error().message;
        },
        asio::detached);
  }
  ByteVec sensor(std::uint32_t msg_id) { return kit_frame(3, "uvo_proto.SensorApp", fmt::format("msg_id: {}", msg_id)); }

  asio::io_context io;
  std::optional<MessageParser> parser{std::in_place, "dev-1", MsgType::Uvo};
  // Declared after io and parser, since its initializer uses both and members are built in
  // declaration order.
  MessageSubscription sub{io.get_executor(), parser->subscribe()};
};

TEST_F(Subscription, YieldsJsonTextInOrderToQueuedCallers) {
  parser->receive_data(testing::concat({sensor(1), sensor(2)}));
  EXPECT_EQ(next(2), (std::vector<std::string>{R"({"Uvo":{"Sensor2App":{"msgId":1}}})", R"({"Uvo":{"Sensor2App":{"msgId":2}}})"}));
}

TEST_F(Subscription, LagIsReportedOnceThenTheOldestHeldFollows) {
  // Publishing kChannelSlots + 12 messages pushes out the first 12, so the first call reports
  // Lagged(12) and the next gives msgId 13, the oldest still held.
  for (std::uint32_t i = 1; i <= kChannelSlots + 12; ++i) parser->receive_data(sensor(i));
  EXPECT_EQ(next(2), (std::vector<std::string>{"error: Lagged(12)", R"({"Uvo":{"Sensor2App":{"msgId":13}}})"}));
}

TEST_F(Subscription, EndsAfterTheRestIsDelivered) {
  parser->receive_data(sensor(5));
  // After the parser goes, the held message still arrives, and each later call gets the same end
  // error.
  parser.reset();
  EXPECT_EQ(next(3), (std::vector<std::string>{R"({"Uvo":{"Sensor2App":{"msgId":5}}})", "error: Stream ended unexpectedly",
                                               "error: Stream ended unexpectedly"}));
}

TEST_F(Subscription, UnwritableMessageIsAnErrorAndTheStreamGoesOn) {
  parser->receive_data(testing::concat({make_frame(MsgType::Uvo, 3, 1, {0x18, 0x63}), sensor(6)}));
  // A failed to_json comes back as an error result with its message, and the next message follows
  // normally.
  EXPECT_EQ(next(2), (std::vector<std::string>{"error: Invalid variant 99", R"({"Uvo":{"Sensor2App":{"msgId":6}}})"}));
}

TEST_F(Subscription, WaitsForTheNextMessage) {
  std::string got;
  spawn_next(got);
  // poll runs the coroutine until it waits; with nothing published, it stays suspended.
  io.poll();
  EXPECT_TRUE(got.empty());
  parser->receive_data(sensor(8));
  io.run();
  EXPECT_EQ(got, R"({"Uvo":{"Sensor2App":{"msgId":8}}})");
}

}  // namespace
}  // namespace qz
