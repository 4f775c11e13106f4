// Serial streams on a pty: the reader feeds the parser in arrival order, writes arrive byte-exact,
// a second start replaces the reader, and a vanished port ends the reader without harm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "proto/msg_stream.h"
#include "serial/serial_stream.h"
#include "support/co_run.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/pty.h"

namespace qz::serial {
namespace {

using qz::testing::co_run;

// The serial tests keep a slave descriptor of their own open.
struct Pty : qz::testing::Pty {
  Pty() : qz::testing::Pty(true) {}
};

// A kit frame carrying msg_id `id` from a sensor: {"Sensor2App":{"msgId":id}}.
qz::testing::ByteVec frame(std::uint8_t id) { return qz::testing::make_frame(MsgType::Uvo, 3, 1, {0x08, id}); }

std::vector<std::string> records(const char* target) {
  std::vector<std::string> out;
  for (const auto& r : qz::testing::logs().take())
    if (r.target == target) out.push_back(r.message);
  return out;
}

// The msg_ids of the next `n` messages of a subscription, waiting for each.
std::vector<int> next_ids(MessageReceiver& rx, int n) {
  std::vector<int> ids;
  while (static_cast<int>(ids.size()) < n) {
    auto item = rx.recv();
    if (item.index() != 0) break;
    std::string json;
    EXPECT_TRUE(to_json(std::get<0>(item)->message, json));
    ids.push_back(std::stoi(json.substr(json.find("msgId") + 7)));
  }
  return ids;
}

// co_run needs a value.
asio::awaitable<bool> write(std::shared_ptr<PortSlot> slot, std::vector<std::uint8_t> data) {
  co_await serial_write_body(std::move(slot), std::move(data));
  co_return true;
}

constexpr const char* kSerial = "qz_device_sdk::serial::serialport";

// Whether the parser's message-stream task runs.
bool stream_running(const MessageParser& parser) {
  std::lock_guard lk(parser.stream_slot()->mutex);
  return parser.stream_slot()->running != nullptr;
}

// Handles served by an io_context of the test's own, whose thread ends with the test: no reader
// outlives it.
class SerialStream : public ::testing::Test {
 protected:
  SerialStream() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~SerialStream() override {
    work.reset();
    io.stop();
    thread.join();
  }
  SerialPortHandle handle_for(const std::string& path, std::uint32_t baud) {
    return SerialPortHandle(path, baud, io.get_executor());
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

TEST_F(SerialStream, ReaderFeedsTheParserInOrderAndWritesArriveExact) {
  Pty pty;
  SerialPortHandle handle = handle_for(pty.path, 115200);
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  qz::testing::logs().clear();
  ASSERT_TRUE(co_run(handle.executor(), serial_start_data_stream_body(pty.path, 115200, handle.slot(), parser.clone())));
  EXPECT_EQ(records(kSerial), std::vector<std::string>{"Connected to port: " + pty.path});

  qz::testing::ByteVec bytes;
  for (int id = 1; id <= 100; ++id) {
    auto f = frame(static_cast<std::uint8_t>(id));
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  for (std::size_t off = 0; off < bytes.size(); off += 7)  // cut anywhere
    ASSERT_GT(::write(pty.master, bytes.data() + off, std::min<std::size_t>(7, bytes.size() - off)), 0);
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i + 1;
  EXPECT_EQ(next_ids(rx, 100), want);

  const std::vector<std::uint8_t> request = frame(42);
  co_run(handle.executor(), write(handle.slot(), request));
  std::vector<std::uint8_t> got(request.size());
  std::size_t off = 0;
  while (off < got.size()) off += ::read(pty.master, got.data() + off, got.size() - off);
  EXPECT_EQ(got, request);
}

TEST_F(SerialStream, AFailedOpenLeavesTheSlotAsItWas) {
  SerialPortHandle handle = handle_for("/dev/qz-no-such-port", 115200);
  MessageParser parser("dev", MsgType::Uvo);
  Status s = co_run(handle.executor(),
                    serial_start_data_stream_body(handle.port_name(), 115200, handle.slot(), parser.clone()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Failed to open serial port: No such file or directory");
  EXPECT_EQ(handle.slot()->line, nullptr);
  EXPECT_FALSE(stream_running(parser));  // and no message stream was started
  co_run(handle.executor(), write(handle.slot(), {1, 2}));  // nothing to write to, nothing logged
}

TEST_F(SerialStream, ASecondStartStopsTheFirstReader) {
  Pty pty;
  SerialPortHandle handle = handle_for(pty.path, 0);  // rate 0: opens, DTR left alone
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(co_run(handle.executor(), serial_start_data_stream_body(pty.path, 0, handle.slot(), parser.clone())));
  for (int i = 0; i < 500; ++i) {
    auto r = records(kSerial);
    if (std::count(r.begin(), r.end(), "listen_serial_stream, end of loop") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One reader left: every frame reaches the channel once, whole.
  for (int id = 1; id <= 50; ++id) {
    auto f = frame(static_cast<std::uint8_t>(id));
    ASSERT_EQ(::write(pty.master, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i + 1;
  EXPECT_EQ(next_ids(rx, 50), want);
  EXPECT_TRUE(stream_running(parser));  // the second start took the first one's task over
}

TEST_F(SerialStream, AVanishedPortEndsTheReaderAndWritesOnlyLog) {
  Pty pty;
  SerialPortHandle handle = handle_for(pty.path, 115200);
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  ASSERT_TRUE(co_run(handle.executor(), serial_start_data_stream_body(pty.path, 115200, handle.slot(), parser.clone())));
  auto f = frame(9);
  ASSERT_EQ(::write(pty.master, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  EXPECT_EQ(next_ids(rx, 1), std::vector<int>{9});  // what had arrived is delivered
  qz::testing::logs().clear();
  pty.close_master();
  pty.close_slave();
  std::vector<std::string> seen;
  for (int i = 0; i < 500 && seen.size() < 2; ++i) {
    for (auto& r : records(kSerial)) seen.push_back(r);
    if (!seen.empty() && seen[0].starts_with("failed to read")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(seen.empty());
  if (seen[0].starts_with("failed to read"))
    EXPECT_EQ(seen[0], "failed to read from serial port: Input/output error");
  else
    EXPECT_EQ(seen, (std::vector<std::string>{"serial_read EOF, end of stream", "listen_serial_stream, end of loop"}));
  co_run(handle.executor(), write(handle.slot(), {1, 2}));
  EXPECT_EQ(records("qz_device_sdk::python::py_serial"),
            std::vector<std::string>{"Failed to write to serial port: Input/output error"});
  // The message stream of that start ended with its reader.
  for (int i = 0; i < 500 && stream_running(parser); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(stream_running(parser));
}

}  // namespace
}  // namespace qz::serial
