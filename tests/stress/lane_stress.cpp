// Posters on several threads feed lanes with small budgets while the caller threads run them, some
// posters in bursts, some calls holding their thread a moment: every call runs once or is told as
// dropped, each poster's calls of one lane run in the order it posted them, and no call of a lane
// overlaps another of it. And a worker that hosts calls makes lanes ready from its handlers while
// some calls hold it past the limit: the worker's own state, which only its handlers touch, is never
// touched by two threads at once, though the worker changes threads under them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "callback/lane.h"
#include "utils/runtime.h"

namespace qz::callback {
namespace {

constexpr int kLanes = 6;
constexpr int kPosters = 4;
constexpr int kPerPoster = 20000;

struct Tally {
  std::atomic<std::uint64_t> ran{0}, dropped{0};
  std::atomic<int> inside{0};
  std::array<std::uint64_t, kPosters> last{};  // touched only by the lane's calls, one at a time
  std::atomic<bool> disorder{false}, overlap{false};
};

TEST(LaneStress, PostWhileCallersRun) {
  std::array<Tally, kLanes> tallies;
  std::vector<std::shared_ptr<Lane>> lanes;
  for (auto& t : tallies)
    lanes.push_back(Lane::make(64 * (kCallAllowance + 8), [&t](std::uint64_t n) { t.dropped += n; }));

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      std::minstd_rand rng(p + 1);
      std::optional<Burst> burst;  // half the posters hand their lanes over sixteen posts at a time
      for (std::uint64_t seq = 1; seq <= kPerPoster; ++seq) {
        if (p % 2 == 1 && seq % 16 == 1) burst.emplace();
        if (p % 2 == 1 && seq % 16 == 0) burst.reset();
        const int l = static_cast<int>(rng() % kLanes);
        const bool slow = rng() % 500 == 0;
        Tally& t = tallies[l];
        lanes[l]->post([&t, p, seq, slow] {
          if (t.inside.fetch_add(1) != 0) t.overlap = true;
          if (t.last[p] >= seq) t.disorder = true;
          t.last[p] = seq;
          if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
          ++t.ran;
          t.inside.fetch_sub(1);
        }, 8);
      }
    });
  for (auto& t : posters) t.join();

  for (auto& lane : lanes) {
    std::promise<void> done;
    lane->post_kept([&done] { done.set_value(); });
    done.get_future().wait();
  }
  std::uint64_t total = 0;
  for (auto& t : tallies) {
    EXPECT_FALSE(t.disorder.load());
    EXPECT_FALSE(t.overlap.load());
    total += t.ran + t.dropped;
  }
  EXPECT_EQ(total, std::uint64_t{kPosters} * kPerPoster);
}

TEST(LaneStress, HeldCallsHandTheWorkerOver) {
  constexpr int kHandlers = 3000;
  constexpr int kHeldEvery = 500;  // a call that holds the worker past the limit, six in all
  Runtime runtime(1, Runtime::Calls::hosted);
  const auto ex = runtime.executor();
  std::array<Tally, kLanes> tallies;
  std::vector<std::shared_ptr<Lane>> lanes;
  for (auto& t : tallies) lanes.push_back(Lane::make(std::size_t{1} << 24, [&t](std::uint64_t n) { t.dropped += n; }));

  struct Device {  // the worker's own: plain fields, touched by its handlers only
    std::uint64_t handled = 0;
    std::array<std::uint64_t, kLanes> seq{};
    std::set<std::thread::id> threads;
  } device;
  std::atomic<int> in_handler{0};
  std::atomic<bool> handlers_overlap{false};
  std::thread poster([&] {
    std::minstd_rand rng(7);
    for (int h = 1; h <= kHandlers; ++h) {
      const int first = static_cast<int>(rng() % kLanes), count = 1 + static_cast<int>(rng() % 3);
      const bool held = h % kHeldEvery == 0;
      asio::post(ex, [&, first, count, held] {
        if (in_handler.fetch_add(1) != 0) handlers_overlap = true;
        ++device.handled;
        device.threads.insert(std::this_thread::get_id());
        {
          Burst burst;
          for (int i = 0; i < count; ++i) {
            const int l = (first + i) % kLanes;
            Tally& t = tallies[l];
            const std::uint64_t seq = ++device.seq[l];
            lanes[l]->post([&t, seq, hold = held && i == 0] {
              if (t.inside.fetch_add(1) != 0) t.overlap = true;
              if (t.last[0] + 1 != seq) t.disorder = true;
              t.last[0] = seq;
              if (hold) std::this_thread::sleep_for(Runtime::Worker::kHeldLimit * 3);
              ++t.ran;
              t.inside.fetch_sub(1);
            }, 8);
          }
        }
        in_handler.fetch_sub(1);
      });
      // Each held call on a worker that has no other held: a hand-over each time.
      if (held) std::this_thread::sleep_for(Runtime::Worker::kHeldLimit * 4);
      if (h % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  poster.join();

  std::promise<std::uint64_t> handled;
  std::size_t worker_threads = 0;
  asio::post(ex, [&] {
    worker_threads = device.threads.size();
    handled.set_value(device.handled);
  });
  EXPECT_EQ(handled.get_future().get(), std::uint64_t{kHandlers});
  EXPECT_GE(worker_threads, 2u);  // the worker was handed over
  std::uint64_t posted = 0;
  for (int l = 0; l < kLanes; ++l) {
    std::promise<void> done;
    lanes[l]->post_kept([&done] { done.set_value(); });
    done.get_future().wait();
    EXPECT_FALSE(tallies[l].disorder.load());
    EXPECT_FALSE(tallies[l].overlap.load());
    EXPECT_EQ(tallies[l].dropped.load(), 0u);
    std::promise<std::uint64_t> seq;
    asio::post(ex, [&] { seq.set_value(device.seq[l]); });
    const std::uint64_t want = seq.get_future().get();
    EXPECT_EQ(tallies[l].ran.load(), want);
    posted += want;
  }
  EXPECT_FALSE(handlers_overlap.load());
  EXPECT_GT(posted, std::uint64_t{kHandlers});
}

}  // namespace
}  // namespace qz::callback
