// Posters on several threads feed lanes with small budgets while the caller threads run them, some
// posters in bursts, some calls holding their thread a moment: every call runs once or is told as
// dropped, each poster's calls of one lane run in the order it posted them, and no call of a lane
// overlaps another of it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "callback/lane.h"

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

}  // namespace
}  // namespace qz::callback
