// A forked child never inherits a process-wide mutex locked by a thread it does not have, and the
// child handlers run there only. (The runtimes' rebuild in a child is shown from Python: this
// binary runs under AddressSanitizer, whose allocator a multi-threaded child may inherit locked.)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "utils/fork.h"
#include "utils/mutex.h"

namespace qz {
namespace {

// Runs `child` in a forked child, which must not allocate; its return value is the exit status.
int in_child(int (*child)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

Mutex g_held;
std::atomic<int> g_child_runs{0};
std::uint64_t g_parent_generation = 0;

TEST(Fork, HeldMutexIsFreeInTheChildAndChildHandlersRunOnlyThere) {
  static const bool registered = [] {
    fork::hold_across(g_held);
    fork::in_child([] { g_child_runs.fetch_add(1); });
    return true;
  }();
  ASSERT_TRUE(registered);
  g_parent_generation = fork::generation();

  // A thread holds the mutex across the moment of the fork: the fork waits until it lets go.
  std::promise<void> locked;
  std::thread holder([&] {
    std::lock_guard lk(g_held);
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  locked.get_future().wait();
  EXPECT_EQ(in_child([] {
              if (fork::generation() != g_parent_generation + 1) return 1;
              if (g_child_runs.load() != 1) return 2;
              if (!g_held.try_lock()) return 3;
              g_held.unlock();
              return 0;
            }),
            0);
  holder.join();
  EXPECT_EQ(fork::generation(), g_parent_generation);
  EXPECT_EQ(g_child_runs.load(), 0);
  EXPECT_TRUE(g_held.try_lock());
  g_held.unlock();
}

fork::Lazy<int> g_lazy;
int g_parent_value = 1;

// Made once per process: the parent's is found again, a child finds none (and makes its own on
// first use, shown from Python).
TEST(Fork, ALazyObjectIsTheParentsOnlyInTheParent) {
  int made = 0;
  const auto make = [&] {
    ++made;
    return &g_parent_value;
  };
  EXPECT_EQ(&g_lazy.get(make), &g_parent_value);
  EXPECT_EQ(&g_lazy.get(make), &g_parent_value);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(in_child([] { return g_lazy.find() == nullptr ? 0 : 1; }), 0);
  EXPECT_EQ(g_lazy.find(), &g_parent_value);
}

}  // namespace
}  // namespace qz
