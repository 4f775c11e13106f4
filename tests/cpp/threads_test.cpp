// Exit stops the module's threads and waits for them: each case runs in a child process of its own,
// since stopping is once per process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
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

// The program blocks nothing, and the module keeps that as the program's mask.
void program_blocks_nothing() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  threads::keep_program_signals();
}

bool blocks(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// The test's thread, the program's only one, blocks SIGUSR1 and sends it to the process, where it
// stays pending until that thread takes it (sigwait on the set returned).
sigset_t usr1_pending_for_the_process() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  ::kill(::getpid(), SIGUSR1);
  return usr1;
}

// A child forked by a thread of the module while exit stops threads, from its stretch of the
// program's mask (a callback that starts a process): the child is a fresh process, whose one thread
// is the program's, with the mask it had at the fork.
void child_forked_while_threads_stop() {
  program_blocks_nothing();
  std::atomic<int> child_status{-1};
  std::latch forked(1);
  threads::spawn("a callback's thread", [&] {
    check(blocks(SIGINT), "a thread of the module took the program's mask outside a stretch");
    const threads::ProgramSignals program;
    threads::set_phase(threads::Phase::stopping);
    threads::stop_all();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (threads::phase() != threads::Phase::running || threads::ours()) std::_Exit(2);
      { const threads::ProgramSignals again; }  // the program's thread: its mask is its own
      if (blocks(SIGINT)) std::_Exit(3);
      std::atomic<bool> ran{false};
      threads::spawn("a child's thread", [&] { ran = true; }).join();
      if (!ran) std::_Exit(4);
      Runtime runtime(1);
      std::atomic<bool> handled{false};
      asio::post(runtime.executor(), [&] { handled = true; });
      for (int i = 0; i < 5000 && !handled; ++i) std::this_thread::sleep_for(1ms);
      std::_Exit(handled ? 0 : 5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    forked.count_down();
  }).detach();
  forked.wait();
  check(child_status == 0, "the child was not a fresh process (its status names the check that failed)");
  std::exit(0);
}

// A signal sent to the process while every thread that lets it through is busy elsewhere (the main
// thread about to wake from its wait; here it blocks it) is not taken by a thread of the module
// that switches to the program's mask: it stays for the program's threads, until one has taken it.
void pending_signal_stays_for_the_program() {
  program_blocks_nothing();
  ::signal(SIGUSR1, [](int) {});  // the program handles it
  const sigset_t usr1 = usr1_pending_for_the_process();
  std::latch switched(1), taken(1), refreshed(1);
  std::atomic<bool> held_back{false}, let_through{false};
  threads::spawn("a callback's thread", [&] {
    const threads::ProgramSignals program;
    held_back = blocks(SIGUSR1) && !blocks(SIGUSR2);
    switched.count_down();
    taken.wait();
    threads::ProgramSignals::refresh();
    let_through = !blocks(SIGUSR1);
    refreshed.count_down();
  }).detach();
  switched.wait();
  sigset_t pending;
  sigpending(&pending);
  check(sigismember(&pending, SIGUSR1) == 1, "the thread of the module took the signal");
  int sig = 0;
  sigwait(&usr1, &sig);
  taken.count_down();
  refreshed.wait();
  check(held_back, "the pending signal was not held back, or more was");
  check(let_through, "the signal stayed blocked once taken");
  std::exit(0);
}

// A signal pending for a thread of the module alone (sent to it while it blocked the program's
// signals) is its own: it takes it when it switches to the program's mask.
std::atomic<pthread_t> g_took_usr2{};
void own_signal_is_taken() {
  program_blocks_nothing();
  ::signal(SIGUSR2, [](int) { g_took_usr2 = pthread_self(); });
  std::atomic<bool> took_it{false};
  threads::spawn("a callback's thread", [&] {
    ::pthread_kill(pthread_self(), SIGUSR2);
    {
      const threads::ProgramSignals program;
      took_it = g_took_usr2.load() == pthread_self();
    }
  }).join();
  check(took_it, "the thread's own signal was not taken there");
  std::exit(0);
}

// A signal the program keeps blocked, once the module has waited for it in vain, is held back at
// once when it is pending for the process; sent to a thread of the module alone, it is still that
// thread's own, taken there at the latest once the wait's length has passed since it last looked.
std::atomic<pthread_t> g_took_usr1{};
void own_signal_the_program_keeps_blocked() {
  program_blocks_nothing();
  threads::set_signal_wait(2ms);
  ::signal(SIGUSR1, [](int) { g_took_usr1 = pthread_self(); });
  const sigset_t usr1 = usr1_pending_for_the_process();
  std::latch waited(1), taken(1), finished(1);
  std::atomic<bool> held_back{false}, held_back_at_once{false}, took_it{false};
  threads::spawn("a callback's thread", [&] {
    {
      threads::ProgramSignals program;
      if (program.to_settle()) program.leave_to_the_program();
      held_back = blocks(SIGUSR1);
    }
    {
      threads::ProgramSignals again;
      held_back_at_once = blocks(SIGUSR1);
      if (again.to_settle()) again.leave_to_the_program();
      held_back_at_once = held_back_at_once && threads::signal_waits() == 1 && blocks(SIGUSR1);
    }
    waited.count_down();
    taken.wait();
    ::pthread_kill(pthread_self(), SIGUSR1);
    const threads::ProgramSignals own;
    for (const auto until = Clock::now() + 30s; g_took_usr1.load() != pthread_self() && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
      threads::ProgramSignals::refresh();
    }
    took_it = g_took_usr1.load() == pthread_self();
    finished.count_down();
  }).detach();
  waited.wait();
  int sig = 0;
  sigwait(&usr1, &sig);  // the program takes its own
  taken.count_down();
  finished.wait();
  check(held_back, "the signal the program keeps blocked was let through");
  check(held_back_at_once, "the signal was waited for again, or let through");
  check(took_it, "the thread's own signal was not taken there");
  std::exit(0);
}

// A stretch of the program's mask on a thread of the module (`runtime`'s worker), as for a
// callback: whether it left a signal to the program with a wait.
bool stretch(Runtime& runtime) {
  std::promise<void> ended;
  const int waits = threads::signal_waits();
  asio::post(runtime.executor(), [&ended] {
    {
      threads::ProgramSignals program;
      if (program.to_settle()) program.leave_to_the_program();
    }
    ended.set_value();  // once the thread blocks the signal again
  });
  ended.get_future().wait();
  return threads::signal_waits() > waits;
}

// A signal the program keeps blocked counts as taken as it comes again only when the module saw it
// not pending, then pending, then taken, all within the wait. Looks that come far apart (callbacks at
// a slow pace) never make a late take count as prompt: the first look after a send may come late,
// and the take right after it.
std::atomic<bool> g_usr1_handled{false};
void a_late_take_counts_as_late_at_any_pace() {
  program_blocks_nothing();
  threads::set_signal_wait(2ms);
  ::signal(SIGUSR1, [](int) { g_usr1_handled = true; });  // never: the program takes it with sigwait
  const sigset_t usr1 = usr1_pending_for_the_process();
  Runtime runtime(1);
  const auto take = [&usr1] {
    int sig = 0;
    sigwait(&usr1, &sig);
  };
  check(stretch(runtime), "the signal just sent was not left to the program");
  check(threads::signal_waits() == 1, "no wait began");
  take();
  check(!stretch(runtime), "nothing was pending");  // seen taken: the record's last sighting of it not pending
  ::kill(::getpid(), SIGUSR1);
  std::this_thread::sleep_for(3ms);  // no look meanwhile: the callbacks come far apart
  check(!stretch(runtime), "the signal kept blocked was waited for again");
  take();                             // at once after the look
  check(!stretch(runtime), "nothing was pending");
  ::kill(::getpid(), SIGUSR1);
  check(!stretch(runtime), "taken 3 ms after its sending, it counted as taken as it came");
  // The same sightings within a longer wait: taken as it came, so the next one sent is left to the
  // program again.
  threads::set_signal_wait(60s);
  take();
  check(!stretch(runtime), "nothing was pending");
  ::kill(::getpid(), SIGUSR1);
  threads::set_signal_wait(2ms);
  check(stretch(runtime), "taken as it came, it was still held back at once");
  check(threads::signal_waits() == 2, "the waits are not those counted");
  check(!g_usr1_handled, "a thread of the module took the signal");
  std::exit(0);
}

// A signal taken during the wait by a thread of the program's that keeps it blocked (sigtimedwait)
// is one the program keeps blocked, however long it was pending before the wait began: the next one
// sent is held back at once. Before, only one still pending when the wait ended counted so, and a
// wait that began late (callbacks far apart) was paid again at every send.
void a_signal_taken_during_the_wait_while_blocked_is_kept_blocked() {
  program_blocks_nothing();
  threads::set_signal_wait(60s);
  ::signal(SIGUSR1, [](int) { g_usr1_handled = true; });
  const sigset_t usr1 = usr1_pending_for_the_process();
  Runtime runtime(1);
  std::thread program([&usr1] {  // takes it once a thread of the module waits for it
    while (threads::signal_waits_now() == 0) std::this_thread::sleep_for(1ms);
    int sig = 0;
    sigwait(&usr1, &sig);
  });
  check(stretch(runtime), "the signal just sent was not left to the program");
  program.join();
  threads::set_signal_wait(2ms);
  ::kill(::getpid(), SIGUSR1);
  check(!stretch(runtime), "the signal taken while kept blocked was waited for again");
  check(!g_usr1_handled, "a thread of the module took the signal");
  std::exit(0);
}

// SIGUSR1 recorded as a signal the program keeps blocked: sent while the test's thread blocks it,
// pending through the wait of `runtime`'s worker, then taken by the test's thread (sigwait on the set
// returned).
sigset_t usr1_recorded(Runtime& runtime) {
  const sigset_t usr1 = usr1_pending_for_the_process();
  check(stretch(runtime), "the signal just sent was not left to the program");
  int sig = 0;
  sigwait(&usr1, &sig);
  return usr1;
}

// Holds the thread that calls hold() in vfork, where it takes no signal, until release(): the child
// says it has started, then waits to be told to end (or for the test's process to end).
struct VforkHold {
  int started[2], told[2];
  VforkHold() { check(::pipe(started) == 0 && ::pipe(told) == 0, "no pipes"); }
  void hold() const {
    const pid_t child = ::vfork();
    if (child == 0) {
      char c = 0;
      ::close(told[1]);
      if (::write(started[1], &c, 1) != 1 || ::read(told[0], &c, 1) != 1) ::_exit(1);
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }
  void wait_held() const {
    char c = 0;
    check(::read(started[0], &c, 1) == 1, "the child did not start");
  }
  void release() const {
    const char c = 0;
    check(::write(told[1], &c, 1) == 1, "the child was not told to end");
  }
};

// A signal recorded as kept blocked by the program is left to the program's thread again once one
// lets it through: that thread is about to take it. Here the thread is held in vfork, so the signal
// stays pending, for that thread, while the module looks.
std::atomic<pid_t> g_usr1_taken_by{0};
void a_signal_the_program_lets_through_again_is_left_to_it() {
  program_blocks_nothing();
  threads::set_signal_wait(2ms);
  ::signal(SIGUSR1, [](int) { g_usr1_taken_by = ::gettid(); });
  Runtime runtime(1);
  const sigset_t usr1 = usr1_recorded(runtime);
  check(!stretch(runtime), "nothing was pending");
  const VforkHold in_vfork;
  std::atomic<pid_t> program_thread{0};
  std::thread lets_it_through([&] {
    program_thread = ::gettid();
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    in_vfork.hold();
  });
  in_vfork.wait_held();
  ::kill(::getpid(), SIGUSR1);
  check(stretch(runtime), "a signal a thread of the program's lets through was held back at once");
  in_vfork.release();
  lets_it_through.join();
  check(g_usr1_taken_by.load() == program_thread.load(), "the program's thread did not take it");
  std::exit(0);
}

// The same among many threads of the program's that keep the signal blocked, the one that lets it
// through started last: the module reads a few dozen threads' masks at a time, each read going on
// from where the last stopped, so that it finds that thread within a read per few dozen threads.
std::atomic<int> g_mask_reads{0};
void a_signal_let_through_among_many_threads_is_found() {
  constexpr int kBlocking = 150;
  program_blocks_nothing();
  threads::set_signal_wait(2ms);
  ::signal(SIGUSR1, [](int) {});
  Runtime runtime(1);
  const sigset_t usr1 = usr1_recorded(runtime);
  std::latch go_on(1);
  std::vector<std::thread> blocking;
  for (int i = 0; i < kBlocking; ++i) blocking.emplace_back([&go_on] { go_on.wait(); });
  const VforkHold in_vfork;
  std::thread lets_it_through([&] {
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    in_vfork.hold();
  });
  in_vfork.wait_held();
  threads::observe_mask_reads([](const threads::MaskRead&) { ++g_mask_reads; });
  ::kill(::getpid(), SIGUSR1);
  // Every read of the masks but the last may read another 32 threads (the runtime's worker is the
  // module's); a stretch that comes before the next read is due reads nothing.
  const int most = (kBlocking + 2) / 32 + 2;
  for (const auto until = Clock::now() + 60s; !stretch(runtime); std::this_thread::sleep_for(1ms)) {
    check(g_mask_reads <= most, "the thread that lets the signal through was not found in time");
    check(Clock::now() < until, "no read of the masks found it in 60 s");
  }
  in_vfork.release();
  lets_it_through.join();
  go_on.count_down();
  for (std::thread& t : blocking) t.join();
  std::exit(0);
}

// A thread of the module in its last clean-up, past its registry entry, is still the module's, not a
// thread of the program's about to take a recorded signal it lets through: that clean-up may take
// the program's mask (a thread state's release runs the program's Python). Here the thread stays in
// it, held in vfork, while the signal is pending.
const VforkHold* g_vfork = nullptr;
void a_thread_in_its_last_clean_up_is_still_the_modules() {
  program_blocks_nothing();
  threads::set_signal_wait(2ms);
  ::signal(SIGUSR1, [](int) {});
  Runtime runtime(1);
  usr1_recorded(runtime);
  const VforkHold in_vfork;
  g_vfork = &in_vfork;
  std::thread ending = threads::spawn("an ending thread", [] {
    thread_local const struct LastCleanUp {
      ~LastCleanUp() {
        const threads::ProgramSignals program;  // nothing pending: SIGUSR1 let through
        g_vfork->hold();
      }
    } last;
    (void)last;
  });
  in_vfork.wait_held();
  ::kill(::getpid(), SIGUSR1);
  check(!stretch(runtime), "the thread in its last clean-up was counted as the program's");
  in_vfork.release();
  ending.join();
  std::exit(0);
}

TEST(ModuleThreads, AChildForkedWhileThreadsStopStartsFresh) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_forked_while_threads_stop(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalPendingForTheProcessStaysForTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pending_signal_stays_for_the_program(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalPendingForAThreadOfTheModuleAloneIsItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(own_signal_is_taken(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalTheProgramKeepsBlockedIsWaitedForOnceAndStillAThreadsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(own_signal_the_program_keeps_blocked(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalTakenLateCountsAsLateHoweverFarApartTheLooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_late_take_counts_as_late_at_any_pace(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalTakenDuringTheWaitWhileBlockedIsKeptBlocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_signal_taken_during_the_wait_while_blocked_is_kept_blocked(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalTheProgramLetsThroughAgainIsLeftToIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_signal_the_program_lets_through_again_is_left_to_it(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ASignalLetThroughAmongManyThreadsIsFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_signal_let_through_among_many_threads_is_found(), testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, AThreadInItsLastCleanUpIsStillTheModules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_thread_in_its_last_clean_up_is_still_the_modules(), testing::ExitedWithCode(0), "");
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
