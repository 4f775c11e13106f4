/*
 * Tests a broadcast channel with many senders and many receivers, whose bounded ring keeps each
 * item for every receiver that was subscribed when it was sent. Senders come from channel() or
 * from copies. Receivers come from channel(), subscribe() or take_over(). Receivers see the
 * channel closed only once every sender is gone and they have read what is left. Reads come as
 * try_recv variants (item, Empty, Lagged, Closed), as a blocking recv, or through an Asio
 * async_wait that completes on data, closing, take-over, close_at_tail, cancellation or the
 * receiver's destruction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include "utils/broadcast.h"

namespace qz::broadcast {
namespace {

// Ring capacity passed to every channel here; the Lag cases are sized from it.
constexpr std::size_t kSlots = 16384;

template <class T>
T item(const TryRecvResult<T>& r) {
  EXPECT_EQ(r.index(), 1u) << "expected an item";
  return r.index() == 1 ? *std::get<1>(r) : T{};
}

// One lag scenario: how many items go by unread, and how many of them the receiver must report
// lost.
struct LagCase {
  const char* name;
  std::uint64_t sent;
  std::uint64_t lost;  // 0: no Lagged notice
};

class Lag : public ::testing::TestWithParam<LagCase> {};

// A receiver that reads nothing while `sent` items go by loses only what the ring overwrote, and
// then continues from the oldest item still held.
TEST_P(Lag, ContinuesFromOldestHeld) {
  const LagCase& c = GetParam();
  auto [tx, rx] = channel<std::uint64_t>(kSlots);
  for (std::uint64_t i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
  // Worked case far_behind: 3*16384+5 = 49157 items are sent and the ring holds the last 16384, so
  // Lagged reports 32773 and the reads run from 32773 to 49156.
  if (c.lost > 0) {
    EXPECT_EQ(std::get<Lagged>(rx.try_recv()), Lagged{c.lost});
  }
  // After the Lagged notice the held items come in order, then Empty rather than Closed, since tx
  // still lives.
  for (std::uint64_t i = c.lost; i < c.sent; ++i) ASSERT_EQ(item(rx.try_recv()), i);
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
}

INSTANTIATE_TEST_SUITE_P(Broadcast, Lag,
                         ::testing::Values(LagCase{"full_ring", kSlots, 0}, LagCase{"one_behind", kSlots + 1, 1},
                                           LagCase{"far_behind", 3 * kSlots + 5, 2 * kSlots + 5}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Broadcast, EndsAfterEverySenderIsGoneAndTheReceiverDrained) {
  auto [tx, rx] = channel<int>(kSlots);
  {
    Sender<int> clone = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(clone.send(2));
    // Moving tx into gone means both senders die at the closing brace while two items are still
    // unread.
    Sender<int> gone = std::move(tx);
  }
  EXPECT_EQ(item(rx.try_recv()), 1);
  // recv returns the buffered item at once; its result holds the item at alternative 0, unlike
  // try_recv's 1.
  EXPECT_EQ(*std::get<0>(rx.recv()), 2);
  // Closed comes only after the last item is read, and both try_recv and the blocking recv give it
  // instead of waiting.
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv()));
}

TEST(Broadcast, StaysOpenWhileOneSenderRemains) {
  auto [tx, rx] = channel<int>(kSlots);
  { Sender<int> clone = tx; }
  // Dropping a copy leaves tx alive, so the receiver sees Empty, not Closed.
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterItems) {
  auto [tx, rx] = channel<int>(kSlots);
  ASSERT_TRUE(tx.send(1));
  // A subscription starts at the tail: late never sees item 1, which stays for rx because rx was
  // subscribed when it was sent.
  Receiver<int> late = tx.subscribe();
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(item(late.try_recv()), 2);
  EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
  EXPECT_EQ(item(rx.try_recv()), 1);
}

TEST(Broadcast, SendWithoutReceiverDropsTheItem) {
  auto [tx, rx] = channel<int>(kSlots);
  { Receiver<int> gone = std::move(rx); }
  // With no receiver, send reports false and keeps nothing, so a subscriber made afterwards finds
  // nothing to read.
  EXPECT_FALSE(tx.send(1));
  Receiver<int> late = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
}

// An item lives until every receiver subscribed at its sending has read it or gone, and no longer.
TEST(Broadcast, ReleasesAnItemOnceEveryReceiverIsDoneWithIt) {
  auto [tx, a] = channel<std::shared_ptr<int>>(kSlots);
  Receiver<std::shared_ptr<int>> b = tx.subscribe();
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  // a's try_recv result is destroyed at the closing brace on the next line, so only the ring's
  // copy keeps payload alive, for b.
  tx.send(std::move(payload));
  { auto read = a.try_recv(); }
  EXPECT_FALSE(watch.expired());  // b has not read it
  { Receiver<std::shared_ptr<int>> gone = std::move(b); }
  // Dropping b, the last receiver that had not read the item, releases the ring's copy even though
  // no later send overwrote it.
  EXPECT_TRUE(watch.expired());

  Receiver<std::shared_ptr<int>> c = tx.subscribe();
  auto second = std::make_shared<int>(2);
  watch = second;
  tx.send(std::move(second));
  // a keeps its result while c reads and drops its own, so after both reads held is the only
  // owner.
  auto held = a.try_recv();
  { auto read = c.try_recv(); }
  EXPECT_FALSE(watch.expired());  // the receiver still holds what it read
  held = Empty{};
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, BlockingRecvWakesOnSendAndOnClose) {
  auto [tx, rx] = channel<int>(kSlots);
  std::thread producer([tx = std::move(tx)]() mutable {
    // Moving tx into a local destroys the last sender inside the thread, so the main thread's
    // second recv wakes with Closed.
    tx.send(7);
    Sender<int> drop = std::move(tx);
  });
  // recv blocks until the producer sends, whichever of the two threads runs first.
  EXPECT_EQ(*std::get<0>(rx.recv()), 7);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv()));
  producer.join();
}

// A receiver taken over goes on in the new one from its first unread item; the old one closes.
TEST(Broadcast, TakeOverGoesOnFromTheFirstUnreadItem) {
  auto [tx, rx] = channel<int>(kSlots);
  for (int i = 1; i <= 3; ++i) tx.send(i);
  EXPECT_EQ(item(rx.try_recv()), 1);
  // next starts at item 2, the first one rx had not read, and also receives items sent later, such
  // as 4.
  Receiver<int> next = rx.take_over();
  tx.send(4);
  // The receiver that was taken over reports Closed instead of the item sent after the take-over.
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(item(next.try_recv()), i);
  EXPECT_TRUE(std::holds_alternative<Empty>(next.try_recv()));
  EXPECT_EQ(tx.receiver_count(), 1u);
  { Receiver<int> gone = std::move(rx); }  // the old one no longer counts
  EXPECT_EQ(tx.receiver_count(), 1u);
  // Taking over one that was taken over already gives a fresh subscription.
  Receiver<int> last = next.take_over();
  // next was already taken over, so this second take_over gives a subscription at the tail. last
  // and fresh both see only item 5, and the count is 2 because next no longer counts.
  Receiver<int> fresh = next.take_over();
  tx.send(5);
  EXPECT_EQ(item(last.try_recv()), 5);
  EXPECT_EQ(item(fresh.try_recv()), 5);
  EXPECT_EQ(tx.receiver_count(), 2u);
}

// A receiver closed at the tail reads what was sent before and nothing after, and holds nothing
// sent after back from being released.
TEST(Broadcast, CloseAtTailEndsAfterWhatWasSent) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(kSlots);
  Receiver<std::shared_ptr<int>> other = tx.subscribe();
  tx.send(std::make_shared<int>(1));
  // Only item 1 lies before the tail now. rx drops out of receiver_count at once, so item 2 is
  // held for other alone.
  rx.close_at_tail();
  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> watch = late;
  tx.send(std::move(late));
  EXPECT_EQ(*item(rx.try_recv()), 1);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto a = other.try_recv(); auto b = other.try_recv(); }
  // other has read items 1 and 2 and dropped both results; since rx holds no claim on item 2,
  // nothing keeps it alive.
  EXPECT_TRUE(watch.expired());
}

// What happens after async_wait has started; AlreadyReady instead sends before the wait, so the
// wait completes in the first poll.
enum class Then { Send, Close, Cancel, DropReceiver, AlreadyReady, TakeOver, CloseAtTail };

struct AsyncCase {
  const char* name;
  Then then;
  // Whether the wait must complete with operation_aborted; otherwise it must complete with no
  // error at all.
  bool aborted;
};

class AsyncWait : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(AsyncWait, Completes) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(kSlots);
  // Held through a pointer so the DropReceiver case can destroy it while the wait is pending.
  auto receiver = std::make_unique<Receiver<int>>(std::move(rx));
  if (GetParam().then == Then::AlreadyReady) tx.send(1);
  asio::cancellation_signal cancel;
  // Keeps the receiver made by take_over alive to the end of the test.
  std::optional<Receiver<int>> taken;
  std::optional<std::error_code> got;
  receiver->async_wait(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](std::error_code ec) { got = ec; })));
  // poll runs only handlers that are already ready, so got is set here only when an item was
  // waiting before async_wait.
  io.poll();
  EXPECT_EQ(got.has_value(), GetParam().then == Then::AlreadyReady);
  switch (GetParam().then) {
    case Then::Send: tx.send(1); break;
    case Then::Close: { Sender<int> drop = std::move(tx); } break;
    // Terminal cancellation through the slot bound to the handler.
    case Then::Cancel: cancel.emit(asio::cancellation_type::terminal); break;
    case Then::DropReceiver: receiver.reset(); break;
    case Then::AlreadyReady: break;
    case Then::TakeOver: taken.emplace(receiver->take_over()); break;
    case Then::CloseAtTail: receiver->close_at_tail(); break;
  }
  io.run();  // the pending wait holds work on io, so this returns once it completed
  ASSERT_TRUE(got.has_value());
  // Cancelling the wait and destroying the receiver abort it; sending, closing, take-over and
  // close_at_tail complete it with no error.
  EXPECT_EQ(*got == asio::error::operation_aborted, GetParam().aborted) << got->message();
  if (!GetParam().aborted) {
    EXPECT_FALSE(*got);
  }
}

INSTANTIATE_TEST_SUITE_P(Broadcast, AsyncWait,
                         ::testing::Values(AsyncCase{"item_sent", Then::Send, false},
                                           AsyncCase{"closed", Then::Close, false},
                                           AsyncCase{"cancelled", Then::Cancel, true},
                                           AsyncCase{"receiver_dropped", Then::DropReceiver, true},
                                           AsyncCase{"already_ready", Then::AlreadyReady, false},
                                           AsyncCase{"taken_over", Then::TakeOver, false},
                                           AsyncCase{"closed_at_tail", Then::CloseAtTail, false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qz::broadcast
