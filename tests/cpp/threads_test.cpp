// Exit stops the module's threads and waits for them: each case runs in a child process of its own,
// since stopping is once per process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "utils/threads.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the child with 0, or with 1 and `what` on stderr.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fputs(what, stderr);
  std::exit(1);
}

void stop_them_all() {
  std::atomic<bool> looped_to_the_end{false}, woken{false}, late_ran{false};
  std::latch started(3);
  // One that works until asked to stop.
  threads::spawn([&] {
    started.count_down();
    while (!threads::stopping()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // a last step: waited for
    looped_to_the_end = true;
  }).detach();
  // One that waits for ever but for its OnStop.
  std::mutex m;
  std::condition_variable cv;
  threads::spawn([&] {
    const threads::OnStop stop([&] {
      std::lock_guard lk(m);
      cv.notify_all();
    });
    std::unique_lock lk(m);
    started.count_down();
    cv.wait(lk, [] { return threads::stopping(); });
    woken = true;
  }).detach();
  // One away in a call that never returns.
  threads::spawn([&] {
    threads::set_away(true);
    started.count_down();
    for (;;) std::this_thread::sleep_for(1h);
  }).detach();
  started.wait();
  check(threads::stop_all(Clock::now() + 60s), "stop_all gave up");
  check(looped_to_the_end && woken, "stop_all returned before its threads ended");
  threads::spawn([&] { late_ran = true; }).join();
  check(!late_ran, "a thread started after stop_all ran its body");
  std::exit(0);
}

void meet_one_that_does_not_stop() {
  std::latch started(1);
  threads::spawn([&] {
    started.count_down();
    for (;;) std::this_thread::sleep_for(1h);
  }).detach();
  started.wait();
  check(!threads::stop_all(Clock::now() + 100ms), "stop_all waited for nothing");
  std::exit(0);
}

TEST(ModuleThreads, StopAllEndsThemAndWaitsButNotForThoseAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_them_all(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, StopAllGivesUpOnOneThatDoesNotStopAtItsDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(meet_one_that_does_not_stop(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz
