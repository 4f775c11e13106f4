// The TCP client against a peer made of plain sockets on the test thread: chunks as read, connect
// failures, sends, the peer closing and reconnecting, and the one feeder across restarts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "proto/msg_stream.h"
#include "support/co_run.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "utils/tcp_client.h"

namespace qz {
namespace {

using testing::co_run;

// A listening socket on 127.0.0.1 and the one connection it accepted. A receive buffer of
// `rcvbuf` bytes (0: the system's) makes a large send wait for the peer to read.
struct Peer {
  explicit Peer(int rcvbuf = 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() {
    close_conn();
    ::close(listener);
  }
  void accept() { conn = ::accept(listener, nullptr, nullptr); }
  void close_conn() {
    if (conn >= 0) ::close(std::exchange(conn, -1));
  }
  void send_all(const std::vector<std::uint8_t>& data) const {
    for (std::size_t off = 0; off < data.size();) off += ::send(conn, data.data() + off, data.size() - off, 0);
  }
  std::vector<std::uint8_t> recv_exact(std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    for (std::size_t off = 0; off < n;) {
      const ssize_t got = ::recv(conn, out.data() + off, n - off, 0);
      if (got <= 0) break;
      off += got;
    }
    return out;
  }
  int listener = -1;
  int conn = -1;
  std::uint16_t port = 0;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 7;
  for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

bool logged(log::Level level, const std::string& text) {
  for (const auto& r : testing::logs().take())
    if (r.level == level && r.target == "qz_device_sdk::utils::tcp_client" && r.message == text) return true;
  return false;
}

// A sensor's answer with msg_id `id`, and its JSON text once decoded.
std::vector<std::uint8_t> answer(std::uint8_t id) { return testing::make_frame(MsgType::Uvo, 3, 1, {0x08, id}); }
std::string answer_json(int id) { return fmt::format(R"({{"Uvo":{{"Sensor2App":{{"msgId":{}}}}}}})", id); }

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The next message's JSON text, or "" when none comes within 5 s.
std::string next_json(MessageReceiver& rx) {
  std::string json;
  eventually([&] {
    auto item = rx.try_recv();
    if (auto* m = std::get_if<1>(&item); m && !to_json((*m)->message, json)) json = "unwritable";
    return item.index() != 0;
  });
  return json;
}

class Tcp : public ::testing::Test {
 protected:
  Tcp() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~Tcp() override {
    work.reset();
    io.stop();
    thread.join();
  }
  TcpClient client_for(std::uint16_t port) {
    return TcpClient(asio::ip::make_address("127.0.0.1"), port, io.get_executor());
  }
  // Connects while the peer accepts on the test thread.
  Status connect(TcpClient& client, Peer& peer) {
    std::thread acceptor([&] { peer.accept(); });
    Status s = co_run(io.get_executor(), client.connect());
    acceptor.join();
    return s;
  }

  // Runs `f` on the client's executor, where starts attach their feeders.
  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

TEST_F(Tcp, ChunksCarryEveryByteInOrderAndNoneIsLargerThanTheBuffer) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  ChunkReceiver chunks = client.subscribe();
  ASSERT_TRUE(connect(client, peer));
  const auto data = pattern(300000);
  peer.send_all(data);
  std::vector<std::uint8_t> got;
  while (got.size() < data.size()) {
    auto item = chunks.recv();
    ASSERT_EQ(item.index(), 0u);
    const Chunk& c = *std::get<0>(item);
    ASSERT_GE(c.size(), 1u);
    ASSERT_LE(c.size(), kTcpReadBufferSize);
    got.insert(got.end(), c.begin(), c.end());
  }
  EXPECT_EQ(got, data);
}

TEST_F(Tcp, RefusedConnectLeavesNoConnectionAndALaterConnectTriesAgain) {
  std::uint16_t port;
  {
    Peer gone;
    port = gone.port;
  }
  TcpClient client = client_for(port);
  Status s = co_run(io.get_executor(), client.connect());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Connection refused (os error 111)");
  const std::uint8_t byte = 1;
  Status sent = co_run(io.get_executor(), client.send(7, {byte}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "No active connection");

  Peer peer;
  TcpClient second = client_for(peer.port);
  EXPECT_TRUE(connect(second, peer));
}

TEST_F(Tcp, SendsArriveByteExactAndEmptySendsWriteNothing) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  ASSERT_TRUE(connect(client, peer));
  const auto a = pattern(70000), b = pattern(3);
  ASSERT_TRUE(co_run(io.get_executor(), client.send(1, a)));
  ASSERT_TRUE(co_run(io.get_executor(), client.send(2, {})));
  ASSERT_TRUE(co_run(io.get_executor(), client.send(3, b)));
  std::vector<std::uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(peer.recv_exact(both.size()), both);
}

// A peer that stops reading stalls the sends, never the reads. A send given up while it waits is
// written whole when the writer has begun it and not at all otherwise, so the peer never sees part
// of one command followed by another; the sends after it go on.
TEST_F(Tcp, ReadsGoOnWhileSendsWaitAndAGivenUpSendIsWrittenWholeOrNotAtAll) {
  Peer peer(65536);
  TcpClient client = client_for(peer.port);
  ChunkReceiver chunks = client.subscribe();
  ASSERT_TRUE(connect(client, peer));
  const timeval limit{10, 0};  // a regression ends the reads below instead of hanging them
  ::setsockopt(peer.conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto big = pattern(32 << 20), small = pattern(1000), last = pattern(3);
  asio::cancellation_signal give_up_big, give_up_small;
  const auto send = [&](std::uint32_t id, const std::vector<std::uint8_t>& data, asio::cancellation_signal* give_up) {
    auto op = testing::optional_of(client.send(id, data));
    if (give_up == nullptr) return asio::co_spawn(io, std::move(op), asio::use_future);
    return asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(give_up->slot(), asio::use_future));
  };
  auto sent_big = send(1, big, &give_up_big);
  auto sent_small = send(2, small, &give_up_small);
  auto sent_last = send(3, last, nullptr);
  // The big send has begun: its first bytes wait in the peer's socket.
  int pending = 0;
  ASSERT_TRUE(eventually([&] { return ::ioctl(peer.conn, FIONREAD, &pending) == 0 && pending > 0; }));

  for (std::uint8_t i = 1; i <= 3; ++i) {
    peer.send_all({i});
    broadcast::TryRecvResult<Chunk> item;
    ASSERT_TRUE(eventually([&] { return (item = chunks.try_recv()).index() != 0; }));
    ASSERT_EQ(item.index(), 1u);
    EXPECT_EQ(*std::get<1>(item), (Chunk{i}));
  }
  EXPECT_EQ(sent_last.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  asio::post(io, [&] {
    give_up_big.emit(asio::cancellation_type::terminal);
    give_up_small.emit(asio::cancellation_type::terminal);
  });
  ASSERT_EQ(sent_big.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(sent_small.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(*sent_big.get());
  EXPECT_FALSE(*sent_small.get());
  EXPECT_EQ(peer.recv_exact(big.size() + last.size()), testing::concat({big, last}));
  ASSERT_EQ(sent_last.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(*sent_last.get());
  ASSERT_TRUE(co_run(io.get_executor(), client.send(4, small)));
  EXPECT_EQ(peer.recv_exact(small.size()), small);
}

TEST_F(Tcp, ASecondConnectWhileReadingOnlyWarns) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  ASSERT_TRUE(connect(client, peer));
  testing::logs().clear();
  ASSERT_TRUE(co_run(io.get_executor(), client.connect()));
  EXPECT_TRUE(logged(log::Level::Warn, "Connection already exists."));
}

TEST_F(Tcp, AfterThePeerClosesAConnectMakesANewConnection) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  ChunkReceiver chunks = client.subscribe();
  ASSERT_TRUE(connect(client, peer));
  testing::logs().clear();
  peer.send_all({1, 2, 3});
  peer.close_conn();
  std::vector<std::uint8_t> got;
  while (got.size() < 3) {
    auto item = chunks.recv();
    ASSERT_EQ(item.index(), 0u);
    got.insert(got.end(), std::get<0>(item)->begin(), std::get<0>(item)->end());
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
  // The read loop has ended once the close is logged; then the next connect is a new one.
  for (int i = 0; i < 500 && !logged(log::Level::Warn, "Connection closed by peer."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connect(client, peer));
  EXPECT_FALSE(logged(log::Level::Warn, "Connection already exists."));
  peer.send_all({4, 5});
  auto item = chunks.recv();
  ASSERT_EQ(item.index(), 0u);
  EXPECT_EQ(*std::get<0>(item), (Chunk{4, 5}));
}

// A start on a live connection replaces the feeder: the new one goes on with the chunks and the
// part of a frame the old one had, so a frame cut by the switch is fed once and whole.
TEST_F(Tcp, AReplacedFeederGoesOnWhereTheOldOneStopped) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  ChunkReceiver chunks = client.subscribe();
  on_io([&] { client.attach_sink(parser_sink(parser.clone())); });
  ASSERT_TRUE(connect(client, peer));
  const auto first = answer(1);
  peer.send_all({first.begin(), first.begin() + 7});
  ASSERT_EQ(chunks.recv().index(), 0u);  // published: the old feeder takes it before the next start
  on_io([&] { client.attach_sink(parser_sink(parser.clone())); });
  EXPECT_EQ(client.chunk_subscribers(), 2u);  // the new feeder and `chunks`
  peer.send_all(testing::concat({{first.begin() + 7, first.end()}, answer(2), answer(3)}));
  EXPECT_EQ(next_json(rx), answer_json(1));
  EXPECT_EQ(next_json(rx), answer_json(2));
  EXPECT_EQ(next_json(rx), answer_json(3));  // not a second copy of 2
}

TEST_F(Tcp, TheFeederAndItsMessageStreamEndWithTheReadLoop) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  on_io([&] {
    MessageParser copy = parser.clone();
    MessageStreamRun stream = start_message_stream_task(copy, io.get_executor());
    client.attach_sink(parser_sink(std::move(copy), std::move(stream)));
  });
  ASSERT_TRUE(connect(client, peer));
  EXPECT_EQ(parser.subscribers(), 2u);  // the message stream and `rx`
  peer.send_all(answer(1));
  peer.close_conn();
  EXPECT_EQ(next_json(rx), answer_json(1));  // what was read is fed before the end
  EXPECT_TRUE(eventually([&] { return client.chunk_subscribers() == 0 && parser.subscribers() == 1; }));
}

// A start attaches its feeder before it connects; when the old connection ends in between, that
// feeder is not ended with it but reads the connection the start makes.
TEST_F(Tcp, AFeederAttachedAsTheOldConnectionEndsReadsTheNextOne) {
  Peer peer;
  TcpClient client = client_for(peer.port);
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  on_io([&] { client.attach_sink(parser_sink(parser.clone())); });
  ASSERT_TRUE(connect(client, peer));
  on_io([&] { client.attach_sink(parser_sink(parser.clone())); });
  testing::logs().clear();
  peer.close_conn();
  ASSERT_TRUE(eventually([] { return logged(log::Level::Warn, "Connection closed by peer."); }));
  EXPECT_EQ(client.chunk_subscribers(), 1u);
  ASSERT_TRUE(connect(client, peer));
  peer.send_all(testing::concat({answer(1), answer(2)}));
  EXPECT_EQ(next_json(rx), answer_json(1));
  EXPECT_EQ(next_json(rx), answer_json(2));
  EXPECT_EQ(client.chunk_subscribers(), 1u);
}

// Reads as large as the client's buffer that meet the unfinished part of a frame of the largest
// size: the feeder hands them to the parser in pieces, so both frames complete instead of
// overflowing its buffer together.
TEST(ParserSink, LargeReadsBesideAnUnfinishedLargestFrameLoseNothing) {
  // msg_id and an unknown field filling the payload to its largest, 65,535 bytes.
  auto largest = [](std::uint8_t id) {
    std::vector<std::uint8_t> payload{0x08, id, 0xC2, 0x3E, 0xF8, 0xFF, 0x03};  // field 1000, 65,528 bytes
    payload.resize(65535);
    return testing::make_frame(MsgType::Uvo, 3, 1, payload);
  };
  const auto first = largest(9), second = largest(10);
  MessageParser parser("dev", MsgType::Uvo);
  MessageReceiver rx = parser.subscribe();
  const std::unique_ptr<ByteSink> sink = parser_sink(parser.clone());
  testing::logs().clear();
  sink->receive({first.data(), 60000});
  sink->receive(testing::concat({{first.begin() + 60000, first.end()}, {second.begin(), second.begin() + 35000}}));
  sink->receive({second.data() + 35000, second.size() - 35000});
  EXPECT_EQ(next_json(rx), answer_json(9));
  EXPECT_EQ(next_json(rx), answer_json(10));
  for (const auto& r : testing::logs().take()) EXPECT_GT(r.level, log::Level::Warn) << r.message;
}

TEST(TcpAddress, OnlyLiterals) {
  for (const char* ok : {"127.0.0.1", "0.0.0.0", "::1", "::", "fe80::1", "::ffff:192.0.2.1", "2001:db8::8:800:200c:417a"})
    EXPECT_TRUE(parse_ip_literal(ok)) << ok;
  for (const char* bad : {"", "localhost", "[::1]", "fe80::1%lo", "127.0.0.1:80", "01.2.3.4", "1.2.3", "256.0.0.1",
                          "1:2:3:4:5:6:7:8:9", "::1::2"})
    EXPECT_FALSE(parse_ip_literal(bad)) << bad;
}

}  // namespace
}  // namespace qz
