#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "callback/lane.h"
#include "callback/slot.h"
#include "utils/runtime.h"

namespace qz::callback {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// What the calls of a test saw, read once the lane has run them all.
struct Seen {
  std::mutex m;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lk(m);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(m);
    return calls;
  }
};

// Waits until `lane` has run everything posted to it before.
void settle(Lane& lane) {
  std::promise<void> done;
  lane.post_kept([&done] { done.set_value(); });
  done.get_future().wait();
}

// A call that holds its lane until released.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Lane::Call call() {
    return [this] {
      entered.set_value();
      released.wait();
    };
  }
};

std::shared_ptr<Lane> quiet_lane(std::size_t budget = std::size_t{1} << 20) { return Lane::make(budget, nullptr); }

TEST(Lane, CallsRunInOrderOffThePostingThread) {
  auto lane = quiet_lane();
  Seen seen;
  const auto poster = std::this_thread::get_id();
  for (int i = 0; i < 1000; ++i)
    lane->post([&seen, poster, i] { seen.add(std::this_thread::get_id() == poster ? "on poster" : std::to_string(i)); });
  settle(*lane);
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(seen.take(), want);
}

// A blocked call holds up its own lane only: another lane's calls run meanwhile, and the blocked
// lane's later calls run after it, in order.
TEST(Lane, ABlockedCallHoldsUpOnlyItsLane) {
  auto blocked = quiet_lane();
  auto other = quiet_lane();
  Gate gate;
  Seen seen;
  blocked->post(gate.call());
  gate.entered.get_future().wait();
  for (int i = 0; i < 3; ++i) blocked->post([&seen, i] { seen.add("blocked " + std::to_string(i)); });
  for (int i = 0; i < 3; ++i) other->post([&seen, i] { seen.add("other " + std::to_string(i)); });
  settle(*other);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"other 0", "other 1", "other 2"}));
  gate.release.set_value();
  settle(*blocked);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"other 0", "other 1", "other 2", "blocked 0", "blocked 1",
                                                   "blocked 2"}));
}

// Past its budget a lane drops the oldest calls waiting, keeps the newest and the kept ones, and
// tells the count once, right before the first call that comes after the dropped ones.
TEST(Lane, PastItsBudgetTheOldestWaitingAreDroppedAndToldOnce) {
  Seen seen;
  auto lane = Lane::make(4 * (kCallAllowance + 10), [&seen](std::uint64_t n) { seen.add("dropped " + std::to_string(n)); });
  Gate gate;
  lane->post(gate.call());
  gate.entered.get_future().wait();
  lane->post_kept([&seen] { seen.add("kept"); });
  for (int i = 0; i < 10; ++i) lane->post([&seen, i] { seen.add(std::to_string(i)); }, 10);
  lane->post([&seen] { seen.add("large"); }, 100 * kCallAllowance);  // alone past the budget: kept, the rest go
  gate.release.set_value();
  settle(*lane);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"kept", "dropped 10", "large"}));

  Gate again;
  lane->post(again.call());
  again.entered.get_future().wait();
  for (int i = 0; i < 6; ++i) lane->post([&seen, i] { seen.add(std::to_string(i)); }, 10);
  again.release.set_value();
  settle(*lane);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"kept", "dropped 10", "large", "dropped 2", "2", "3", "4", "5"}));
}

// Past its count the same: the oldest droppable calls go, however few bytes they hold.
TEST(Lane, PastItsCountTheOldestWaitingAreDropped) {
  Seen seen;
  auto lane = Lane::make(std::size_t{1} << 20, [&seen](std::uint64_t n) { seen.add("dropped " + std::to_string(n)); }, 4);
  Gate gate;
  lane->post(gate.call());
  gate.entered.get_future().wait();
  for (int i = 0; i < 10; ++i) lane->post([&seen, i] { seen.add(std::to_string(i)); });
  lane->post_kept([&seen] { seen.add("kept"); });  // not counted
  gate.release.set_value();
  settle(*lane);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"dropped 6", "6", "7", "8", "9", "kept"}));
}

// What post_emit keeps until its call runs: the values themselves; a shared one reaches the slot as
// what it points to. A value that refers to storage it does not own is refused at compile time (the
// ctests post_emit_refuses_a_view.* hold that the message is the first error).
static_assert(kKeepable<std::string> && kKeepable<std::vector<std::uint8_t>> && kKeepable<const std::string&> &&
              kKeepable<std::shared_ptr<const std::string>> && kKeepable<int>);
static_assert(!kKeepable<std::span<const std::uint8_t>> && !kKeepable<std::string_view> &&
              !kKeepable<const char*> && !kKeepable<const char (&)[4]> && !kKeepable<int*> &&
              !kKeepable<std::reference_wrapper<const std::string>>);

TEST(Lane, PostEmitKeepsItsValuesUntilTheCallRuns) {
  auto lane = quiet_lane();
  Slot<const std::string&, std::span<const std::uint8_t>> slot;
  Seen seen;
  slot.set([&seen](const std::string& id, std::span<const std::uint8_t> bytes) {
    seen.add(id + " " + std::to_string(bytes.size()) + " " + std::to_string(bytes.empty() ? 0 : bytes.back()));
  });
  Gate gate;
  lane->post(gate.call());
  gate.entered.get_future().wait();
  auto id = std::make_shared<const std::string>("dev-1");
  {
    std::vector<std::uint8_t> data{1, 2, 3};
    post_emit(*lane, slot, data.size(), id, data);
    std::string other = "dev-2";
    post_emit(*lane, slot, 0, other, std::vector<std::uint8_t>{});
    data.assign(100, 9);  // what the call holds is its own
    other = "gone";
  }
  auto shared = std::make_shared<Slot<const std::string&, std::span<const std::uint8_t>>>();
  shared->set([&seen](const std::string& id, std::span<const std::uint8_t>) { seen.add("shared " + id); });
  post_emit(*lane, std::move(shared), 0, id, std::vector<std::uint8_t>{});  // the call keeps the slot
  gate.release.set_value();
  settle(*lane);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"dev-1 3 3", "dev-2 0 0", "shared dev-1"}));
}

struct Marker {};

// The calls that wait together run in one turn: what the first keeps (the interpreter lock, in the
// Python layer) serves the next.
TEST(Lane, CallsWaitingTogetherShareATurn) {
  auto lane = quiet_lane();
  Gate gate;
  Seen seen;
  lane->post(gate.call());
  gate.entered.get_future().wait();
  lane->post([] { Turn::current()->keep<Marker>(); });
  lane->post([&seen] { seen.add(Turn::current() && Turn::current()->kept<Marker>() ? "same turn" : "new turn"); });
  gate.release.set_value();
  settle(*lane);
  EXPECT_EQ(seen.take(), std::vector<std::string>{"same turn"});
}

// A thread per lane held at once, and none left once they have had nothing to do for a while.
TEST(Lane, CallerThreadsComeAsLanesBlockAndGoWhenIdle) {
  constexpr int kLanes = 3;
  std::vector<std::shared_ptr<Lane>> lanes;
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < kLanes; ++i) {
    lanes.push_back(quiet_lane());
    gates.push_back(std::make_unique<Gate>());
    lanes.back()->post(gates.back()->call());
  }
  for (auto& g : gates) g->entered.get_future().wait();
  EXPECT_GE(caller_threads(), std::size_t{kLanes});
  for (auto& g : gates) g->release.set_value();
  for (auto& l : lanes) settle(*l);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (caller_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(caller_threads(), 0u);
}

// On a worker that hosts calls (the BLE central's), lanes made ready there.
class LaneOnHost : public ::testing::Test {
 protected:
  // Runs `f` on the worker and waits for it; the thread it ran on.
  std::thread::id on_worker(std::function<void()> f = [] {}) {
    std::promise<std::thread::id> ran;
    asio::post(runtime_.executor(), [&] {
      f();
      ran.set_value(std::this_thread::get_id());
    });
    return ran.get_future().get();
  }
  Runtime runtime_{1, Runtime::Calls::hosted};
};

// Set by a test's handler on the thread that runs it, for its calls to tell where they ran: the
// worker's thread may have ended by then, and one started after it may have its id (the C library
// reuses the descriptor of a thread that has ended), never its thread-locals.
thread_local std::string_view t_handler;

// Kept by a call for the rest of its lane's turn: tells when the turn has ended, which is once the
// lane is left as the turn left it (idle, or handed on).
struct TurnEnd {
  std::promise<void>* ended = nullptr;
  ~TurnEnd() {
    if (ended) ended->set_value();
  }
};

// The calls run on the worker itself, in order, in a handler of their own after the one that
// posted them.
TEST_F(LaneOnHost, CallsRunOnTheWorkerInOrder) {
  auto lane = quiet_lane();
  Seen seen;
  std::thread::id poster;
  bool posting = false;
  on_worker([&] {
    poster = std::this_thread::get_id();
    posting = true;
    {
      Burst burst;
      for (int i = 0; i < 300; ++i)
        lane->post([&, i] {
          seen.add(std::to_string(i) + (std::this_thread::get_id() != poster ? " elsewhere"
                                        : posting                             ? " inside the poster"
                                                                              : ""));
        });
    }
    posting = false;
  });
  settle(*lane);
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(seen.take(), want);
}

// A call that holds the worker past the limit loses it: the worker goes on on a new thread, the
// other lane's calls run meanwhile, and the held lane's later calls wait for the held one and then
// run in order, never again on the held thread, nor on the worker: a turn cut short so sends the
// next to a caller thread, or a callback that blocks at each call would cost the worker a thread
// and its handlers a pause each time.
TEST_F(LaneOnHost, AHeldCallHoldsUpOnlyItsLaneAndLosesTheWorker) {
  auto held = quiet_lane(), other = quiet_lane();
  Gate gate;
  Seen seen;
  std::mutex ran_m;
  std::vector<std::pair<std::string, std::string_view>> ran;  // each call, and the handler its thread ran
  auto record = [&](std::string what) {
    return [&, what] {
      seen.add(what);
      std::lock_guard lk(ran_m);
      ran.emplace_back(what, t_handler);
    };
  };
  const std::thread::id first = on_worker([&] {
    t_handler = "first";
    Burst burst;
    held->post(gate.call());
    held->post(record("held 1"));
    other->post(record("other 1"));
  });
  gate.entered.get_future().wait();
  const std::thread::id next = on_worker([&] {  // runs while the call is held: on a new thread
    t_handler = "next";
    held->post(record("held 2"));
    other->post(record("other 2"));
  });
  EXPECT_NE(next, first);  // both threads are there: the first is in the held call
  settle(*other);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"other 1", "other 2"}));
  gate.release.set_value();
  settle(*held);
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"other 1", "other 2", "held 1", "held 2"}));
  std::lock_guard lk(ran_m);
  for (const auto& [what, on] : ran)
    if (what.starts_with("held")) {
      EXPECT_NE(on, "first"sv) << what;
      EXPECT_NE(on, "next"sv) << what;
    }
}

// Calls made one after another between two turns of the worker's handlers have a share of its
// time: the lane's calls past it wait on a caller thread, and the worker's handlers run meanwhile,
// however short each call (here the last call waits for a handler that became ready during the
// first: on the worker alone, it would wait for ever).
TEST_F(LaneOnHost, CallsPastTheWorkersShareGoOnElsewhereWhileItsHandlersRun) {
  constexpr int kCalls = 8;
  auto lane = quiet_lane();
  std::promise<void> handled;
  std::shared_future<void> handler_ran = handled.get_future().share();
  std::vector<std::string_view> ran_after(kCalls);  // the handler each call's thread ran
  bool waited = false;
  const auto ex = runtime_.executor();
  on_worker([&] {
    t_handler = "poster";
    Burst burst;
    for (int i = 0; i < kCalls; ++i)
      lane->post([&, i] {
        ran_after[i] = t_handler;
        if (i == 0) asio::post(ex, [&] { handled.set_value(); });
        if (i + 1 < kCalls)
          std::this_thread::sleep_for(Runtime::Worker::kShare / 2);
        else
          waited = handler_ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      });
  });
  settle(*lane);
  EXPECT_TRUE(waited);
  EXPECT_EQ(ran_after.front(), "poster"sv);
  EXPECT_NE(ran_after.back(), "poster"sv);
}

// A lane whose turn takes the worker's share by itself (a device whose events come one at a time,
// each slower to handle than the next is to come) runs its next turn on a caller thread, and comes
// back to the worker after a quick turn.
TEST_F(LaneOnHost, ALaneWhoseTurnTookTheShareRunsTheNextElsewhere) {
  auto lane = quiet_lane();
  Seen seen;
  // One call posted from a handler, noting whether it ran on that handler's thread, and its turn
  // waited for to its end, which decides where the next one runs; the lane has no other turn (a
  // settle's would be one).
  auto post_one = [&](std::string what, std::chrono::milliseconds takes = {}) {
    std::promise<void> ended;
    on_worker([&, what, takes] {
      lane->post([&seen, &ended, what, takes, worker = std::this_thread::get_id()] {
        std::this_thread::sleep_for(takes);
        seen.add(what + (std::this_thread::get_id() == worker ? " on the worker" : " elsewhere"));
        Turn::current()->keep<TurnEnd>().ended = &ended;
      });
    });
    ended.get_future().wait();
  };
  post_one("slow", Runtime::Worker::kShare * 3 / 2);
  post_one("next");
  std::vector<std::string> want{"slow on the worker", "next elsewhere"};
  EXPECT_EQ(seen.take(), want);
  // A quick turn that a loaded machine held up may have been measured as taking the share, and
  // keeps the lane away: the one after a turn measured quick comes back.
  for (const auto until = std::chrono::steady_clock::now() + 60s; lane->away(); post_one("quick"))
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no quick turn was measured quick in 60 s";
  post_one("quick");
  EXPECT_EQ(seen.take().back(), "quick on the worker");
}

// What a kept call posts to the worker (a waiter's wake-up) runs even while a later call of its
// lane holds the worker.
TEST_F(LaneOnHost, WhatAKeptCallPostsIsNotHeldBehindTheCallsAfterIt) {
  auto lane = quiet_lane();
  Gate gate;
  std::promise<void> woken;
  const auto ex = runtime_.executor();
  on_worker([&] {
    lane->post_kept([&, ex] { asio::post(ex, [&] { woken.set_value(); }); });
    lane->post(gate.call());
  });
  gate.entered.get_future().wait();
  EXPECT_EQ(woken.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  gate.release.set_value();
  settle(*lane);
}

}  // namespace
}  // namespace qz::callback
