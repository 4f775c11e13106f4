#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "callback/slot.h"

namespace qz::callback {
namespace {

TEST(Slot, EmitReachesTheTargetUntilCleared) {
  Slot<const std::string&, int> slot;
  std::vector<std::string> got;
  EXPECT_FALSE(slot.emit("none yet", 0));
  slot.set([&](const std::string& id, int n) { got.push_back(id + ":" + std::to_string(n)); });
  EXPECT_TRUE(slot.emit("dev", 1));
  slot.clear();
  EXPECT_FALSE(slot.has());
  EXPECT_FALSE(slot.emit("dev", 2));
  EXPECT_EQ(got, std::vector<std::string>{"dev:1"});
}

TEST(Slot, PauseKeepsTheTargetUntilTheNextSet) {
  Slot<int> slot;
  auto kept = std::make_shared<int>(0);
  std::weak_ptr<int> watch = kept;
  slot.set([kept](int n) { *kept += n; });
  kept.reset();
  slot.pause();
  EXPECT_FALSE(slot.has());
  EXPECT_FALSE(slot.emit(1));
  EXPECT_FALSE(watch.expired());  // paused, not released
  slot.set([](int) {});
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(slot.emit(2));
}

TEST(Slot, ValuesAreMovedIntoTheTarget) {
  Slot<std::unique_ptr<int>> slot;
  int got = 0;
  slot.set([&](std::unique_ptr<int> p) { got = *p; });
  slot.emit(std::make_unique<int>(7));
  EXPECT_EQ(got, 7);
}

// The replaced target's destructor may use the slot (letting go of a Python callable takes the
// interpreter lock, which an emitter may hold): it runs after the slot's lock is released.
TEST(Slot, TheReplacedTargetIsReleasedOutsideTheLock) {
  Slot<> slot;
  bool had = true;
  struct UsesSlot {
    Slot<>* slot;
    bool* had;
    ~UsesSlot() {
      if (slot) *had = slot->has();
    }
  };
  auto probe = std::make_shared<UsesSlot>(UsesSlot{&slot, &had});
  slot.set([probe] {});
  probe.reset();
  slot.clear();  // would deadlock if the destructor ran under the lock
  EXPECT_FALSE(had);
}

TEST(Slot, ATargetMayReplaceItselfDuringItsCall) {
  Slot<int> slot;
  std::vector<std::string> got;
  slot.set([&](int n) {
    got.push_back("first " + std::to_string(n));
    slot.set([&](int m) { got.push_back("second " + std::to_string(m)); });
    got.push_back("first still running");
  });
  slot.emit(1);
  slot.emit(2);
  EXPECT_EQ(got, (std::vector<std::string>{"first 1", "first still running", "second 2"}));
}

struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

TEST(Turn, TheOutermostTurnKeepsUntilItEnds) {
  EXPECT_EQ(Turn::current(), nullptr);
  {
    Turn outer;
    ASSERT_EQ(Turn::current(), &outer);
    {
      Turn inner;
      EXPECT_EQ(Turn::current(), &outer);
      Turn::current()->keep<Counted>();
    }
    EXPECT_EQ(Counted::alive, 1);  // an inner turn's end lets nothing go
    EXPECT_NE(outer.kept<Counted>(), nullptr);
    EXPECT_EQ(outer.kept<int>(), nullptr);
  }
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(Turn::current(), nullptr);
}

}  // namespace
}  // namespace qz::callback
