// The libdbus client on Asio against a private dbus-daemon: replies, error replies, time-outs,
// cancelled calls, signal routing, bursts and large messages, and a bus that dies under a pending
// call.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ble/dbus.h"
#include "support/co_run.h"

namespace qz::ble::dbus {
namespace {

using namespace std::chrono_literals;
using testing::co_run;

// A dbus-daemon of the test's own.
class Daemon {
 public:
  // Each daemon gets its own directory from the pid and a process-wide counter, so daemons in one
  // run or in parallel runs never share a socket path.
  Daemon() {
    dir_ = std::filesystem::temp_directory_path() / ("qz-dbus-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The child's stdout becomes the pipe's write end, so --print-address=1 sends the address line
    // to the parent.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    // In the child, the getppid check catches a parent that died before prctl took effect, and
    // _exit after a failed exec keeps the child from running the test's own code.
    if (pid_ == 0) {
      // Dies with the test process, however that ends: no run leaves a bus behind.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);  // its complaints about fd limits as root
      if (null >= 0) ::dup2(null, 2);
      ::close(fds[0]);
      // QZ_BUS_CONF comes from the build; --nofork keeps the daemon in this child, so pid_ is the
      // process to kill.
      const std::string conf = std::string("--config-file=") + QZ_BUS_CONF;
      const std::string addr = "--address=" + address_;
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", conf.c_str(), addr.c_str(),
               "--print-address=1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);  // the address line: the bus is listening
    ::close(fds[0]);
    // The parent closed its own write end first, so a child that exits before printing leaves no
    // writer and the read returns 0 instead of blocking.
    if (n <= 0) throw std::runtime_error("dbus-daemon did not start");
  }
  ~Daemon() {
    kill();
    std::filesystem::remove_all(dir_);
  }
  // SIGKILL, then waitpid reaps the child; resetting pid_ makes a later call, such as the
  // destructor's after a test's own kill, do nothing.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& address() const { return address_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A peer on the blocking libdbus API that owns a name and never answers.
class SilentPeer {
 public:
  // Registering sends the bus Hello; the name request's outcome is not checked, and the flush
  // pushes it out before the test goes on.
  explicit SilentPeer(const std::string& address) {
    ScopedError err;
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (!conn_ || !dbus_bus_register(conn_, &err)) throw std::runtime_error("peer cannot connect");
    dbus_bus_request_name(conn_, "org.qz.Silent", 0, &err);
    dbus_connection_flush(conn_);
  }
  // A private libdbus connection must be closed before its last reference is dropped.
  ~SilentPeer() {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  // flush=false lets a burst queue many signals and send them with one flush().
  void emit(const char* member, const std::string& text, bool flush = true) {
    Message m(dbus_message_new_signal("/org/qz/peer", "org.qz.Peer", member));
    Writer(m.get()).string(text);
    dbus_connection_send(conn_, m.get(), nullptr);
    if (flush) dbus_connection_flush(conn_);
  }
  void flush() { dbus_connection_flush(conn_); }

 private:
  DBusConnection* conn_ = nullptr;
};

class DbusConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The single worker thread runs ctx_; guard_ keeps run() from returning while nothing is
    // pending, and the connection is opened with a 2 s time-out.
    thread_ = std::thread([this] { ctx_.run(); });
    auto opened = co_run(ctx_.get_executor(), Connection::open(ctx_.get_executor(), daemon_.address(), 2000ms));
    ASSERT_TRUE(opened) << opened.error().message;
    conn_ = std::move(*opened);
  }
  void TearDown() override {
    conn_.reset();
    // The connection is destroyed on its worker: let that run before stopping it.
    co_run(ctx_.get_executor(), []() -> asio::awaitable<int> { co_return 0; }());
    // Dropping the guard and stopping the context end run(), so the join can return.
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return co_run(ctx_.get_executor(), std::move(op));
  }
  // Calls the bus driver itself with at most one string argument; an error reply comes back as an
  // error whose message starts with the D-Bus error name.
  asio::awaitable<Result<Message>> call_dbus(const char* member, const char* arg = nullptr, int timeout_ms = 2000) {
    auto m = method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
    if (arg) Writer(m.get()).string(arg);
    co_return co_await conn_->call(std::move(m), timeout_ms);
  }
  // Calls Wait on org.qz.Silent, owned by a SilentPeer that never answers, so the call ends only
  // through its time-out, cancellation or a lost bus.
  asio::awaitable<Result<Message>> call_silent(int timeout_ms) {
    co_return co_await conn_->call(method_call("org.qz.Silent", "/", "org.qz.Peer", "Wait"), timeout_ms);
  }

  // Declared first, so the bus is up before SetUp and is destroyed last, after conn_ and the
  // worker are gone.
  Daemon daemon_;
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(DbusConnection, ReplyErrorReplyAndTimeout) {
  auto id = run(call_dbus("GetId"));
  ASSERT_TRUE(id) << id.error().message;
  const char* text = nullptr;
  ASSERT_TRUE(dbus_message_get_args(id->get(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
  // The test expects GetId to answer with one 32-character string.
  EXPECT_EQ(std::string(text).size(), 32u);

  auto missing = run(call_dbus("GetNameOwner", "org.qz.Nobody"));
  ASSERT_FALSE(missing);
  // rfind(prefix, 0) == 0 is a starts-with test on the error text.
  EXPECT_EQ(missing.error().message.rfind("org.freedesktop.DBus.Error.NameHasNoOwner: ", 0), 0u)
      << missing.error().message;

  SilentPeer peer(daemon_.address());
  const auto start = std::chrono::steady_clock::now();
  // A 200 ms time-out; the 5 s bound checks that the call's own time-out ended it, not some longer
  // one.
  auto silent = run(call_silent(200));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message.rfind("org.freedesktop.DBus.Error.NoReply", 0), 0u) << silent.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DbusConnection, CancelledCallEndsAtOnceAndTheConnectionGoesOn) {
  SilentPeer peer(daemon_.address());
  asio::cancellation_signal cancel;
  std::promise<Result<Message>> done;
  // A 60 s time-out, so only the cancellation can end the call within the 5 s wait.
  asio::co_spawn(ctx_, testing::optional_of(call_silent(60'000)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<Result<Message>> r) {
                   done.set_value(std::move(*r));
                 }));
  // Gives the call time to be sent and pending before it is cancelled.
  std::this_thread::sleep_for(50ms);
  // Emitted on ctx_'s thread, where the call runs, because an Asio cancellation_signal is not
  // thread-safe.
  asio::post(ctx_, [&] { cancel.emit(asio::cancellation_type::all); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  // The same connection still answers after the cancelled call.
  EXPECT_TRUE(run(call_dbus("GetId")));
}

TEST_F(DbusConnection, SignalsReachTheHandlerInOrder) {
  std::vector<std::string> got;
  std::promise<void> three;
  // The handler runs on the worker; setting the promise makes got safe to read on the test thread.
  // Signals from other interfaces are ignored.
  conn_->on_signal([&](DBusMessage* m) {
    if (!dbus_message_has_interface(m, "org.qz.Peer")) return;
    const char* text = nullptr;
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    got.push_back(text);
    if (got.size() == 3) three.set_value();
  });
  // The match is added before the peer connects, so none of its signals can be missed.
  ASSERT_TRUE(run(conn_->add_match("type='signal',interface='org.qz.Peer'")));
  SilentPeer peer(daemon_.address());
  peer.emit("Ping", "one");
  peer.emit("Other", "two");
  peer.emit("Ping", "three");
  ASSERT_EQ(three.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

// libdbus reads a few kilobytes per handling and leaves the rest in the socket, while the reactor
// is edge-triggered: a burst's tail must still arrive with nothing sent after it.
TEST_F(DbusConnection, ABurstArrivesWholeWithNothingAfterIt) {
  // 3000 signals of over 100 bytes each, far more than libdbus reads in one handling.
  constexpr int kCount = 3000;
  std::vector<int> got;
  std::promise<void> all;
  conn_->on_signal([&](DBusMessage* m) {
    if (!dbus_message_has_interface(m, "org.qz.Peer")) return;
    const char* text = nullptr;
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    got.push_back(std::stoi(text));
    if (got.size() == kCount) all.set_value();
  });
  ASSERT_TRUE(run(conn_->add_match("type='signal',interface='org.qz.Peer'")));
  SilentPeer peer(daemon_.address());
  // Queued without flushing, then sent together by one flush, so the tail arrives with nothing
  // after it to wake the reactor again.
  for (int i = 0; i < kCount; ++i) peer.emit("Burst", std::to_string(i) + std::string(100, ' '), false);
  peer.flush();
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready) << got.size() << " of " << kCount;
  // Every signal arrives, and in the order sent.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[std::size_t(i)], i);
}

// A message larger than the socket takes at once leaves libdbus waiting to write; the reply to it
// and later calls come as usual.
TEST_F(DbusConnection, AMessageLargerThanTheSocketBufferIsSent) {
  // An argument of over 8 MiB, with a 10 s time-out in place of the 2 s default.
  auto big = run(call_dbus("GetNameOwner", ("org.qz." + std::string(8 << 20, 'x')).c_str(), 10'000));
  ASSERT_FALSE(big);  // no such name (or too long a one): an error reply, not the time-out
  EXPECT_EQ(big.error().message.find("NoReply"), std::string::npos) << big.error().message;
  EXPECT_EQ(big.error().message.find(kConnectionLost), std::string::npos) << big.error().message;
  EXPECT_TRUE(run(call_dbus("GetId")));
}

TEST_F(DbusConnection, LostBusFailsThePendingCallAndEveryLaterOne) {
  SilentPeer peer(daemon_.address());
  std::promise<void> lost;
  // on_lost must fire after the daemon is killed, on the worker thread.
  conn_->on_lost([&] { lost.set_value(); });
  std::promise<Result<Message>> pending;
  asio::co_spawn(ctx_, testing::optional_of(call_silent(60'000)),
                 [&](std::exception_ptr, std::optional<Result<Message>> r) { pending.set_value(std::move(*r)); });
  std::this_thread::sleep_for(50ms);
  // Killing the daemon drops the socket under the pending call.
  daemon_.kill();
  ASSERT_EQ(lost.get_future().wait_for(5s), std::future_status::ready);
  auto fut = pending.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kConnectionLost);
  // After the loss connected() is false, and a new call fails with the same kConnectionLost
  // message.
  EXPECT_FALSE(conn_->connected());
  auto later = run(call_dbus("GetId"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, kConnectionLost);
}

TEST(DbusOpen, NoBusIsAnErrorNotAHang) {
  // No worker thread: run_for drives the open on this thread and bounds the test at 5 s, above the
  // 1 s open time-out.
  asio::io_context ctx{1};
  std::optional<Result<std::shared_ptr<Connection>>> out;
  asio::co_spawn(ctx, testing::optional_of(Connection::open(ctx.get_executor(), "unix:path=/nonexistent/qz/bus", 1000ms)),
                 [&](std::exception_ptr, auto r) { out = std::move(*r); });
  ctx.run_for(5s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  // The error message must name the address that failed.
  EXPECT_NE(out->error().message.find("/nonexistent/qz/bus"), std::string::npos) << out->error().message;
}

}  // namespace
}  // namespace qz::ble::dbus
