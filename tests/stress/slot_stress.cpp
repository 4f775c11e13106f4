// Emitters on several threads while another thread keeps replacing, pausing and clearing the
// target: every call reaches a live target, and each replaced target is released exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "callback/slot.h"

namespace qz::callback {
namespace {

struct Target {
  static inline std::atomic<int> alive{0};
  std::atomic<std::uint64_t>* calls;
  explicit Target(std::atomic<std::uint64_t>* c) : calls(c) { ++alive; }
  ~Target() { --alive; }
};

TEST(SlotStress, SetWhileEmitting) {
  std::atomic<std::uint64_t> calls{0}, emitted{0};
  {
    Slot<const std::string&, std::uint64_t> slot;
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 3; ++t)
      emitters.emplace_back([&] {
        const std::string id = "dev";
        while (!stop.load())
          if (slot.emit(id, 1)) ++emitted;
      });
    for (int i = 0; i < 20000; ++i) {
      auto target = std::make_shared<Target>(&calls);
      slot.set([target](const std::string& id, std::uint64_t n) {
        ASSERT_EQ(id, "dev");
        target->calls->fetch_add(n);
      });
      if (i % 7 == 0) slot.pause();
      if (i % 11 == 0) slot.clear();
    }
    stop.store(true);
    for (auto& t : emitters) t.join();
  }
  EXPECT_EQ(calls.load(), emitted.load());
  EXPECT_EQ(Target::alive.load(), 0);
}

}  // namespace
}  // namespace qz::callback
