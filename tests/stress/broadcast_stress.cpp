// Senders, blocking and asynchronous receivers, cancellations and short-lived subscribers all on
// one small ring, so overwrites, lag notices and wake-ups race constantly.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "utils/broadcast.h"

namespace qz::broadcast {
namespace {

// Four senders of 100000 items each make 400000 items, and every receiver must account for all of
// them as read or lost.
constexpr int kSenders = 4;
constexpr std::uint64_t kPerSender = 100000;
// A ring of 64 slots is far smaller than the traffic, so receivers fall behind and get Lagged
// notices all the time.
constexpr std::size_t kSlots = 64;

struct Msg {
  int sender;
  std::uint64_t seq;
};

// What one receiver saw; checked after the run.
struct Tally {
  // For each sender, the lowest seq that may come next from it.
  std::array<std::uint64_t, kSenders> next_seq{};
  std::uint64_t items = 0;
  std::uint64_t lost = 0;
  bool out_of_order = false;
  bool closed = false;

  // Gaps are allowed because lost items are skipped, but going back is not: with next_seq 5, seq 9
  // is fine and sets it to 10, and a later seq 7 marks out_of_order.
  void take(const Msg& it) {
    if (it.seq < next_seq[it.sender]) out_of_order = true;
    next_seq[it.sender] = it.seq + 1;
    ++items;
  }
  void expect_complete() const {
    EXPECT_FALSE(out_of_order);
    EXPECT_TRUE(closed);
    // Each item is either read or counted once in a Lagged notice, so the two sums must meet
    // exactly.
    EXPECT_EQ(items + lost, kSenders * kPerSender);
    EXPECT_GT(items, 0u);
  }
};

// Drains with try_recv and parks with async_wait on a strand; a canceller aborts some waits.
class AsyncReader {
 public:
  // The strand keeps pump and its wait handler from running at once, so tally_ needs no lock.
  AsyncReader(asio::io_context& io, Receiver<Msg> rx) : strand_(asio::make_strand(io)), rx_(std::move(rx)) {}
  void start() { asio::post(strand_, [this] { pump(); }); }
  // Posted to the strand so emit never races with async_wait attaching a handler to the same slot.
  void cancel_soon() { asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); }); }
  const Tally& tally() const { return tally_; }
  std::atomic<std::uint64_t> aborted{0};

 private:
  // Drains until the receiver has nothing ready, then parks once; it leaves only after Closed or
  // after arming a wait.
  void pump() {
    for (;;) {
      auto r = rx_.try_recv();
      if (auto* it = std::get_if<1>(&r)) {
        tally_.take(**it);
      } else if (auto* lag = std::get_if<Lagged>(&r)) {
        tally_.lost += lag->count;
      } else if (std::holds_alternative<Closed>(r)) {
        tally_.closed = true;
        return;
      } else {
        rx_.async_wait(asio::bind_cancellation_slot(cancel_.slot(), asio::bind_executor(strand_, [this](std::error_code ec) {
                                                       // A cancelled wait only counts and pumps again, so
                                                       // the next try_recv still picks up everything it
                                                       // missed.
                                                       if (ec) aborted.fetch_add(1, std::memory_order_relaxed);
                                                       pump();
                                                     })));
        return;
      }
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  Receiver<Msg> rx_;
  asio::cancellation_signal cancel_;
  Tally tally_;
};

TEST(BroadcastStress, EveryReceiverSeesEachItemOrItsLoss) {
  auto [tx, first] = channel<Msg>(kSlots);
  asio::io_context io;
  auto work = asio::make_work_guard(io);

  std::vector<std::unique_ptr<AsyncReader>> async_readers;
  // Every receiver subscribes before any send, so each one's items plus losses can match the full
  // total.
  for (int i = 0; i < 3; ++i) async_readers.push_back(std::make_unique<AsyncReader>(io, tx.subscribe()));

  std::vector<Tally> blocking_tallies(2);
  std::vector<std::thread> threads;
  std::vector<Receiver<Msg>> blocking;
  blocking.push_back(std::move(first));
  blocking.push_back(tx.subscribe());
  for (std::size_t i = 0; i < blocking.size(); ++i) {
    threads.emplace_back([rx = std::move(blocking[i]), &tally = blocking_tallies[i]]() mutable {
      for (;;) {
        // recv holds the item in alternative 0, whereas try_recv holds it in alternative 1.
        auto r = rx.recv();
        if (auto* it = std::get_if<0>(&r)) {
          tally.take(**it);
        } else if (auto* lag = std::get_if<Lagged>(&r)) {
          tally.lost += lag->count;
        } else {
          tally.closed = true;
          return;
        }
      }
    });
  }

  std::vector<std::thread> io_threads;
  for (int i = 0; i < 3; ++i) io_threads.emplace_back([&io] { io.run(); });
  for (auto& r : async_readers) r->start();

  std::atomic<bool> sending{true};
  std::thread canceller([&] {
    while (sending.load()) {
      for (auto& r : async_readers) r->cancel_soon();
      std::this_thread::yield();
    }
  });
  // probe is a Sender copy, so receivers cannot see Closed until the churn thread ends.
  std::thread churn([&, probe = Sender<Msg>(tx)]() mutable {
    while (sending.load()) {
      Receiver<Msg> rx = probe.subscribe();
      for (int i = 0; i < 8; ++i) (void)rx.try_recv();
    }
  });

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = Sender<Msg>(tx)]() mutable {
      for (std::uint64_t i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(Msg{s, i}));
    });
  }
  { Sender<Msg> drop = std::move(tx); }
  for (auto& t : senders) t.join();
  sending = false;
  canceller.join();
  churn.join();
  for (auto& t : threads) t.join();
  // Releasing the guard lets io.run return once every async reader has seen Closed and stopped
  // rearming.
  work.reset();
  for (auto& t : io_threads) t.join();

  for (const Tally& t : blocking_tallies) t.expect_complete();
  std::uint64_t aborted = 0;
  for (const auto& r : async_readers) {
    r->tally().expect_complete();
    aborted += r->aborted.load();
  }
  // Shows that the cancellation path in pump actually ran.
  EXPECT_GT(aborted, 0u) << "no wait was ever cancelled";
}

// Readers replaced one after another while a sender runs: each item is read by at most one reader of
// the chain (or reported lost by one), and every item a reader reads comes after those of the
// reader it replaced.
TEST(BroadcastStress, TakeOverHandsEachItemToExactlyOneReader) {
  constexpr std::uint64_t kItems = 200000;
  constexpr int kTakeOvers = 200;
  auto [tx, first] = channel<std::uint64_t>(kSlots);

  struct Run {
    // Shared so the main thread can call take_over on it while its own thread may be blocked in
    // recv.
    std::shared_ptr<Receiver<std::uint64_t>> rx;
    std::vector<std::uint64_t> items;
    std::uint64_t lost = 0;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Run>> runs;
  auto start = [&](Receiver<std::uint64_t> rx) {
    auto run = std::make_unique<Run>();
    run->rx = std::make_shared<Receiver<std::uint64_t>>(std::move(rx));
    run->thread = std::thread([r = run.get()] {
      for (;;) {
        RecvResult<std::uint64_t> got = r->rx->recv();
        if (auto* item = std::get_if<0>(&got)) {
          r->items.push_back(**item);
        } else if (auto* lag = std::get_if<Lagged>(&got)) {
          r->lost += lag->count;
        } else {
          return;
        }
      }
    });
    runs.push_back(std::move(run));
  };
  start(std::move(first));
  std::thread sender([tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 0; i < kItems; ++i) tx.send(i);
    // Dropping the last sender closes the channel for whichever reader is current.
    Sender<std::uint64_t> closing = std::move(tx);
  });
  for (int k = 0; k < kTakeOvers; ++k) {
    std::this_thread::yield();
    // Each new reader takes over from the newest one, which builds the chain in the order of runs.
    start(runs.back()->rx->take_over());
  }
  sender.join();
  for (auto& run : runs) run->thread.join();

  std::uint64_t seen = 0, lost = 0, last = 0;
  bool any = false;
  for (const auto& run : runs) {
    for (std::uint64_t item : run->items) {
      // Items must rise across the whole chain: if run 1 ends at 1200, run 2 must start above
      // 1200.
      EXPECT_TRUE(!any || item > last) << "item " << item << " after " << last;
      last = item;
      any = true;
    }
    seen += run->items.size();
    lost += run->lost;
  }
  // No item was read twice or vanished without a Lagged count.
  EXPECT_EQ(seen + lost, kItems);
}

}  // namespace
}  // namespace qz::broadcast
