#include "utils/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "utils/fork.h"
#include "utils/mutex.h"

namespace qz::threads {
namespace {

struct Registry {
  Mutex m;
  CondVar ended;
  bool told = false;  // the OnStop functions have run
  std::vector<detail::Member*> members;
  std::vector<const std::function<void()>*> on_stop;
};

thread_local detail::Member* t_member = nullptr;
thread_local bool t_ours = false;  // a thread the module started, to its very end

// Never destroyed: threads leave it while the process's destructors run. A forked child has none
// of its parent's threads, nor their io_contexts to stop: it makes its own.
fork::Lazy<Registry> g_registry;

Registry& registry() {
  return g_registry.get([] { return new Registry(); });
}

// The program's mask, written once at load, before any thread of the module exists, and the
// signals it lets through that the module's own code blocks.
sigset_t g_program_signals;
sigset_t g_program_lets_through;
std::atomic<bool> g_program_signals_kept{false};

// Whether a thread of the module holds back a pending signal in its stretch of the program's mask
// (ProgramSignals).
thread_local bool t_holding_back = false;

// A forked child starts as a fresh process: its exit has not begun, and its one thread, the one
// that forked (a callback's thread of the module, maybe), is the program's own, with the signal
// mask it had at the fork.
void reset_in_child() {
  detail::g_phase.store(Phase::running, std::memory_order_relaxed);
  t_member = nullptr;
  t_ours = false;
  // A signal the parent's thread held back is not pending here: the child has the program's mask.
  if (std::exchange(t_holding_back, false)) pthread_sigmask(SIG_SETMASK, &g_program_signals, nullptr);
}
[[maybe_unused]] const bool kResetInChild = (fork::in_child(&reset_in_child), true);

}  // namespace

void set_phase(Phase phase) noexcept { detail::g_phase.store(phase, std::memory_order_release); }

void park_for_ever() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the process's signals go to its other threads
  for (;;) ::pause();
}

void checkpoint() noexcept {
  if (t_member && phase() == Phase::ended) park_for_ever();
}

namespace {
// What the module's own code runs with: the asynchronous signals blocked. A fault's signal is the
// kernel's to deliver to the thread that faulted (blocked, it would kill the process without the
// handler a sanitizer or crash reporter installed); abort() raises its own.
const sigset_t& module_signals() noexcept {
  static const sigset_t blocked = [] {
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
    return set;
  }();
  return blocked;
}
}  // namespace

detail::SignalsBlocked::SignalsBlocked() noexcept { pthread_sigmask(SIG_BLOCK, &module_signals(), &before_); }

detail::SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void keep_program_signals() noexcept {
  if (g_program_signals_kept.load(std::memory_order_acquire)) return;
  pthread_sigmask(SIG_SETMASK, nullptr, &g_program_signals);
  sigemptyset(&g_program_lets_through);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&module_signals(), sig) == 1 && sigismember(&g_program_signals, sig) == 0)
      sigaddset(&g_program_lets_through, sig);
  g_program_signals_kept.store(true, std::memory_order_release);
}

bool ours() noexcept { return t_ours; }

namespace {
// How long a thread of the module, about to take the program's mask, leaves a signal that was just
// sent to the process to the thread of the program's that wakes up to take it.
std::atomic<std::int64_t> g_left_to_the_program_us{10'000};
std::atomic<int> g_signal_waits{0};
std::atomic<int> g_signal_waits_now{0};

// The signals pending now (for the process or this thread) that the program's mask lets through.
sigset_t pending_let_through() noexcept {
  sigset_t pending, late;
  sigpending(&pending);
  sigandset(&late, &pending, &g_program_lets_through);
  return late;
}

// Those of `set` pending for the process rather than for this thread alone; all of them when the
// kernel cannot tell (no /proc).
sigset_t pending_for_the_process(const sigset_t& set) noexcept {
  sigset_t out = set;
  const int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return out;
  text[n] = '\0';
  const char* at = std::strstr(text, "ShdPnd:");
  if (!at) return out;
  const unsigned long long shared = std::strtoull(at + 7, nullptr, 16);
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig)
    if (!(shared >> (sig - 1) & 1)) sigdelset(&out, sig);
  return out;
}

// Signals a thread of the module has seen stay pending through a whole wait (the program's threads
// block them): it holds them back at once while they stay pending. Zero-initialised: empty.
thread_local sigset_t t_long_pending;

bool all_long_pending(const sigset_t& late) noexcept {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&late, sig) == 1 && sigismember(&t_long_pending, sig) != 1) return false;
  return true;
}

// Takes the program's mask, but for a signal pending for the process, which a thread of the
// program's is to take: it was sent while every thread of the module blocked it, and taken here
// it would only set CPython's flag while the main thread's wait goes on. Such a signal is left a
// moment to the program's thread waking up for it, so that what the program's Python starts here
// (a process keeps its mask for life) has the program's mask; one the program's threads do not
// take meanwhile (they block it) is held back while it is pending. One pending for this thread
// alone is its own to take. A signal sent between the last look and the switch (or while the
// switch is in the kernel) is still taken here: no call unblocks a signal without taking one
// pending, so a window of about a microsecond stays open per switch (longer if the thread is
// preempted right there), where it was one of the main thread's waking up.
void program_mask_but_pending() noexcept {
  sigset_t late = pending_let_through();
  if (!sigisemptyset(&late) && !all_long_pending(late)) {
    g_signal_waits.fetch_add(1, std::memory_order_relaxed);
    g_signal_waits_now.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(g_left_to_the_program_us.load(std::memory_order_relaxed));
    while (!sigisemptyset(&late) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      late = pending_let_through();
    }
    g_signal_waits_now.fetch_sub(1, std::memory_order_relaxed);
    if (!sigisemptyset(&late)) late = pending_for_the_process(late);
  }
  t_holding_back = !sigisemptyset(&late);
  t_long_pending = late;
  if (!t_holding_back) {
    pthread_sigmask(SIG_SETMASK, &g_program_signals, nullptr);
    return;
  }
  sigset_t mask;
  sigorset(&mask, &g_program_signals, &late);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}
}  // namespace

void set_signal_wait(std::chrono::microseconds wait) noexcept {
  g_left_to_the_program_us.store(wait.count(), std::memory_order_relaxed);
}

int signal_waits() noexcept { return g_signal_waits.load(std::memory_order_relaxed); }
int signal_waits_now() noexcept { return g_signal_waits_now.load(std::memory_order_relaxed); }

ProgramSignals::ProgramSignals() noexcept {
  if (!t_ours || !g_program_signals_kept.load(std::memory_order_acquire)) return;
  program_mask_but_pending();
  changed_ = true;
}

void ProgramSignals::refresh() noexcept {
  if (t_holding_back) program_mask_but_pending();
}

// Back to the mask spawn gave the thread, which every thread of the module holds outside such a
// stretch (started by a thread of the module's or of the program's, whose mask blocks no fault). In
// a child forked meanwhile the thread is the program's, and keeps its mask.
ProgramSignals::~ProgramSignals() {
  if (!changed_ || !t_ours) return;
  pthread_sigmask(SIG_SETMASK, &module_signals(), nullptr);
  t_holding_back = false;
}

detail::Member::Member(Label l) : label(std::move(l)) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  admitted = phase() < Phase::stopping;
  r.members.push_back(this);
  t_member = this;
  t_ours = true;
}

detail::Member::~Member() {
  checkpoint();
  Registry& r = registry();
  std::lock_guard lk(r.m);
  std::erase(r.members, this);
  t_member = nullptr;
  r.ended.notify_all();
}

OnStop::OnStop(std::function<void()> stop) : stop_(std::move(stop)) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  // Read under the lock that stop_all takes after the phase has moved on: either stop_all finds
  // this one in the list, or this one finds the phase.
  if (stopping())
    stop_();
  else
    r.on_stop.push_back(&stop_);
}

OnStop::~OnStop() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  std::erase(r.on_stop, &stop_);
}

void set_away(bool away) noexcept {
  if (t_member) t_member->away.store(away);
}

void stop_all() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  if (std::exchange(r.told, true)) return;
  for (const std::function<void()>* stop : r.on_stop) (*stop)();
}

bool wait_all(std::chrono::steady_clock::time_point until) {
  Registry& r = registry();
  std::unique_lock lk(r.m);
  // A thread comes back from being away only before exit's phase let stop_all begin, or never (see
  // set_away): only an end changes what is waited for.
  return r.ended.wait_until(lk, until, [&r] {
    return std::all_of(r.members.begin(), r.members.end(), [](const detail::Member* m) { return m->away.load(); });
  });
}

std::vector<std::string> still_running() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  std::vector<std::string> out;
  for (const detail::Member* m : r.members)
    if (!m->away.load()) out.push_back(m->label.text());
  return out;
}

}  // namespace qz::threads
