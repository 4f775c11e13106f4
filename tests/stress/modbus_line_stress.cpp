// Many operations on two lines served by strands of a pool of worker threads, one line with two
// clients on it, with faulty devices and cancellations: every answer that arrives must be the one
// to its own request. Then the same lines shared between their workers and threads that take a line
// for themselves when it is idle and drive its exchanges there, as the caller's event loop does,
// falling behind now and then so that the workers take exchanges over from them.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "../cpp/support/pty_responder.h"
#include "modbus/modbus_ctx.h"

namespace qz::modbus {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::PtyResponder;

constexpr std::uint16_t kFirst = 100;
constexpr std::uint16_t kCount = 50;

// Register a holds a * 3 + 1, so a reply for another address shows.
std::uint16_t expected(std::uint16_t address) { return static_cast<std::uint16_t>(address * 3 + 1); }

struct Tally {
  std::atomic<int> right{0}, failed{0}, cancelled{0}, wrong{0};
};

// One operation: a read of `address` under the line's lock.
asio::awaitable<void> one_read(CtxHandle h, std::uint16_t address, Tally& tally) {
  auto locked = co_await h->lock();
  auto r = co_await read_holding_reg(locked.ctx(), 1, address);
  if (!r) {
    ++tally.failed;
  } else if (*r == expected(address)) {
    ++tally.right;
  } else {
    ++tally.wrong;
  }
}

asio::awaitable<void> reads(CtxHandle h, int n, unsigned seed, Tally& tally) {
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) co_await one_read(h, static_cast<std::uint16_t>(kFirst + rng() % kCount), tally);
}

void fill(PtyResponder& hand) {
  std::vector<std::uint16_t> words;
  for (std::uint16_t k = 0; k < kCount; ++k) words.push_back(expected(static_cast<std::uint16_t>(kFirst + k)));
  hand.set_holding(kFirst, words);
}

TEST(ModbusLineStress, AnswersStayWithTheirRequests) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  PtyResponder a, b;
  for (PtyResponder* hand : {&a, &b}) {
    fill(*hand);
    hand->set_processing(3ms);
    for (int k = 0; k < 40; ++k) {
      // A late reply, then a good one to the retry right behind it.
      hand->push_fault({Fault::Kind::Late, 60ms});
      hand->push_fault({Fault::Kind::Noise});
      hand->push_fault({Fault::Kind::Truncate});
      hand->push_fault({Fault::Kind::Silence});
      hand->push_fault({Fault::Kind::Exception, 0ms, 6});
    }
  }
  // Each line is served by a strand of the pool; the second client on `a` joins a's line.
  std::vector<CtxHandle> handles;
  for (PtyResponder* hand : {&a, &b, &a})
    handles.push_back(make_ctx_handle(open_modbus_ctx(asio::make_strand(io), hand->path(), 115200, 1).value()));

  Tally tally;
  std::vector<std::future<void>> done;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  for (unsigned t = 0; t < 16; ++t) {
    const CtxHandle& h = handles[t % handles.size()];
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    // On the line's strand, as every operation runs.
    done.push_back(asio::co_spawn(h->executor(), reads(h, 25, t, tally),
                                  asio::bind_cancellation_slot(signals.back()->slot(), asio::use_future)));
  }
  // Cancel every fourth task partway.
  std::this_thread::sleep_for(150ms);
  for (unsigned t = 0; t < 16; t += 4)
    asio::post(handles[t % handles.size()]->executor(), [s = signals[t].get()] { s->emit(asio::cancellation_type::terminal); });
  for (auto& f : done) {
    try {
      f.get();
    } catch (const asio::system_error&) {
      ++tally.cancelled;
    }
  }
  guard.reset();
  handles.clear();
  for (auto& w : workers) w.join();

  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_GT(tally.right.load(), 100);
  EXPECT_EQ(tally.cancelled.load(), 4);
}

// A thread that runs the operations which took their line on it: their coroutines run on its own
// io_context, and it drives their exchanges itself, waiting on the port with poll(). Now and then
// it falls behind an exchange's time, as a held-up loop does, so that the line's worker takes the
// exchange over while operations wait, racing with the driver coming back.
class DriverThread final : public ExchangeDriver {
 public:
  explicit DriverThread(unsigned seed) : rng_(seed), thread_([this] {
    Scope scope(this);
    io_.run();
  }) {}
  ~DriverThread() override {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() noexcept { return io_; }
  int taken() const noexcept { return taken_; }

  void drive(RtuClient& client, std::shared_ptr<AwayExchange> away, std::function<void(bool)> done) override {
    const int fd = client.port()->get();
    using Clock = std::chrono::steady_clock;
    using Wait = PortExchange::Wait;
    for (std::optional<PortExchange::Next> next = away->start();;) {
      if (!next) {
        // Taken over: the worker ends it, and this thread leaves the port alone meanwhile.
        ++taken_;
        while (!away->finished()) std::this_thread::sleep_for(1ms);
        done(true);
        return;
      }
      switch (next->wait) {
        case Wait::Done:
          done(true);
          return;
        case Wait::Stopped:
          done(false);
          return;
        case Wait::Writable:
        case Wait::Readable: {
          // A pty takes a request's frame at once.
          EXPECT_TRUE(next->wait != Wait::Writable);
          pollfd p{fd, POLLIN, 0};
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(next->until - Clock::now()).count();
          ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
          // Behind by up to three grace periods past the wait's time, once in four waits.
          if (rng_() % 4 == 0) std::this_thread::sleep_for(std::max(next->until - Clock::now(), Clock::duration{}) + kAwayGrace * (rng_() % 4));
          next = away->step([](PortExchange& io) { return io.readable(); });
          break;
        }
      }
    }
  }

 private:
  std::mt19937 rng_;
  int taken_ = 0;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

asio::awaitable<void> bound(SharedCtx::BoundForWorker, asio::awaitable<void> op) { co_await std::move(op); }

TEST(ModbusLineStress, LinesTakenByOtherThreadsWhenIdle) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  PtyResponder a, b;
  for (PtyResponder* hand : {&a, &b}) {
    fill(*hand);
    for (int k = 0; k < 10; ++k) {
      hand->push_fault({Fault::Kind::Noise});
      hand->push_fault({Fault::Kind::Late, 60ms});
      hand->push_fault({Fault::Kind::Exception, 0ms, 6});
    }
  }
  std::vector<CtxHandle> handles;
  for (PtyResponder* hand : {&a, &b, &a})
    handles.push_back(make_ctx_handle(open_modbus_ctx(asio::make_strand(io), hand->path(), 115200, 1).value()));

  Tally tally;
  std::atomic<int> taken{0};
  // Workers keep the lines busy part of the time.
  std::vector<std::future<void>> done;
  for (unsigned t = 0; t < 3; ++t)
    done.push_back(asio::co_spawn(handles[t]->executor(), reads(handles[t], 30, t, tally), asio::use_future));
  // Each driver thread makes one call after another on every client: on itself when the line is
  // idle, else on the line's worker, behind the calls already waiting there.
  std::vector<std::unique_ptr<DriverThread>> drivers;
  for (int d = 0; d < 2; ++d) drivers.push_back(std::make_unique<DriverThread>(200 + d));
  for (int d = 0; d < 2; ++d) {
    DriverThread& driver = *drivers[d];
    done.push_back(std::async(std::launch::async, [&, d] {
      std::mt19937 rng(100 + d);
      for (int i = 0; i < 60; ++i) {
        const CtxHandle h = handles[rng() % handles.size()];
        const auto address = static_cast<std::uint16_t>(kFirst + rng() % kCount);
        std::promise<void> finished;
        auto end = [&finished](std::exception_ptr) { finished.set_value(); };
        asio::post(driver.io(), [&, h, address, end] {
          if (h->take_here()) {
            ++taken;
            asio::co_spawn(driver.io(), one_read(h, address, tally), end);
            h->give_back_here();
          } else {
            asio::co_spawn(h->executor(), bound(h->bound_for_worker(), one_read(h, address, tally)), end);
          }
        });
        finished.get_future().get();
      }
    }));
  }
  for (auto& f : done) f.get();
  int taken_over = 0;
  for (auto& d : drivers) taken_over += d->taken();
  drivers.clear();
  guard.reset();
  handles.clear();
  for (auto& w : workers) w.join();

  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_GT(tally.right.load(), 100);
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(taken_over, 0);
}

}  // namespace
}  // namespace qz::modbus
