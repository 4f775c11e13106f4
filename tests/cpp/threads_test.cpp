// Exit stops the module's threads and waits for them: each case runs in a child process of its own,
// since stopping is once per process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/runtime.h"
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
  threads::spawn("a looper", [&] {
    started.count_down();
    while (!threads::stopping()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // a last step: waited for
    looped_to_the_end = true;
  }).detach();
  // One that waits for ever but for its OnStop.
  std::mutex m;
  std::condition_variable cv;
  threads::spawn("a waiter", [&] {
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
  threads::spawn("one away", [&] {
    threads::set_away(true);
    started.count_down();
    for (;;) std::this_thread::sleep_for(1h);
  }).detach();
  started.wait();
  threads::set_phase(threads::Phase::stopping);
  threads::stop_all();
  check(threads::wait_all(Clock::now() + 60s), "the wait gave up");
  check(looped_to_the_end && woken, "the wait ended before the threads did");
  threads::spawn("a late one", [&] { late_ran = true; }).join();
  check(!late_ran, "a thread started once exit stops threads ran its body");
  std::exit(0);
}

void meet_one_that_does_not_stop() {
  std::latch started(1);
  std::atomic<bool> went_on{false};
  threads::spawn(threads::Label([] { return std::string("a sleeper, reading"); }), [&] {
    started.count_down();
    std::this_thread::sleep_for(300ms);  // a read that outlasts exit's wait
    threads::checkpoint();
    went_on = true;
  }).detach();
  started.wait();
  threads::set_phase(threads::Phase::stopping);
  threads::stop_all();
  check(!threads::wait_all(Clock::now() + 100ms), "the wait waited for nothing");
  check(threads::still_running() == std::vector<std::string>{"a sleeper, reading"}, "the one still running not named");
  threads::set_phase(threads::Phase::ended);
  std::this_thread::sleep_for(600ms);
  check(!went_on, "a thread given up on went on past its checkpoint");
  std::exit(0);
}

// Exit halts every runtime, whenever it was built (a daemon thread's first call may build one just
// as exit begins): its workers end, and one built after runs nothing.
void runtimes_are_halted_whenever_built() {
  Runtime before(2);
  threads::set_phase(threads::Phase::stopping);
  Runtime between(2);
  threads::stop_all();
  Runtime after(2);
  check(threads::wait_all(Clock::now() + 60s), "a runtime's workers were not halted");
  std::exit(0);
}

TEST(ModuleThreads, StopAllEndsThemAndWaitsButNotForThoseAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_them_all(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ExitNamesOneThatDoesNotStopByItsDeadlineAndParksIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(meet_one_that_does_not_stop(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, RuntimesAreHaltedWheneverBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runtimes_are_halted_whenever_built(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz
