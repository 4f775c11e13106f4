#include "utils/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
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

// Signals 1 to 64, as the records below hold them: signal n at bit n - 1.
using Signals = std::uint64_t;
constexpr int kSignals = NSIG - 1 < 64 ? NSIG - 1 : 64;
constexpr Signals bit(int sig) noexcept { return Signals{1} << (sig - 1); }

// The signals the program's threads were seen to keep blocked (ProgramSignals::leave_to_the_program)
// and, for each, when a look first found it pending this time (steady clock, in ns; 0 when the last
// look found it taken).
std::atomic<Signals> g_kept_blocked{0};
std::atomic<std::int64_t> g_pending_since[kSignals];

// The signals a thread of the module holds back in its stretch of the program's mask
// (ProgramSignals), and when it last read which of them are pending for the process.
thread_local Signals t_held = 0;
thread_local std::chrono::steady_clock::time_point t_read_shared{};

// A forked child starts as a fresh process: its exit has not begun, and its one thread, the one
// that forked (a callback's thread of the module, maybe), is the program's own, with the signal
// mask it had at the fork. No signal is pending in it, nor has its program kept one blocked yet.
void reset_in_child() {
  detail::g_phase.store(Phase::running, std::memory_order_relaxed);
  t_member = nullptr;
  t_ours = false;
  // A signal the parent's thread held back is not pending here: the child has the program's mask.
  if (std::exchange(t_held, 0) != 0) pthread_sigmask(SIG_SETMASK, &g_program_signals, nullptr);
  t_read_shared = {};
  g_kept_blocked.store(0, std::memory_order_relaxed);
  for (auto& since : g_pending_since) since.store(0, std::memory_order_relaxed);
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
using Clock = std::chrono::steady_clock;

// How long a thread of the module, about to take the program's mask, leaves a signal that was just
// sent to the process to the thread of the program's that wakes up to take it; and how long one
// the program's threads kept blocked may stay pending for it to count as taken as it comes.
std::atomic<std::int64_t> g_left_to_the_program_us{10'000};
std::atomic<int> g_signal_waits{0};
std::atomic<int> g_signal_waits_now{0};

Clock::duration left_to_the_program() noexcept {
  return std::chrono::microseconds(g_left_to_the_program_us.load(std::memory_order_relaxed));
}

Signals signals_in(const sigset_t& set) noexcept {
  Signals out = 0;
  for (int sig = 1; sig <= kSignals; ++sig)
    if (sigismember(&set, sig) == 1) out |= bit(sig);
  return out;
}

// Calls `f(sig)` for each signal of `set`.
template <class F>
void each(Signals set, F f) {
  for (; set != 0; set &= set - 1) f(std::countr_zero(set) + 1);
}

std::int64_t ns(Clock::time_point t) noexcept { return std::chrono::nanoseconds(t.time_since_epoch()).count(); }

// Opens the time `sig` is pending at `at`, unless it is open already.
void pending_from(int sig, std::int64_t at) noexcept {
  std::int64_t none = 0;
  std::atomic<std::int64_t>& since = g_pending_since[sig - 1];
  if (since.load(std::memory_order_relaxed) == 0) since.compare_exchange_strong(none, at, std::memory_order_relaxed);
}

// For each signal the program's threads kept blocked: opens its time pending at the first look
// that finds it so, and closes it at the first that finds it taken. One taken within
// left_to_the_program() of being found pending is taken as it comes now: it is forgotten, and the
// next one sent is left to the program's threads again.
void note(Signals pending, Signals kept_blocked) noexcept {
  const std::int64_t now = ns(Clock::now());
  each(kept_blocked & pending, [now](int sig) { pending_from(sig, now); });
  each(kept_blocked & ~pending, [now](int sig) {
    std::atomic<std::int64_t>& since = g_pending_since[sig - 1];
    if (since.load(std::memory_order_relaxed) == 0) return;
    const std::int64_t seen = since.exchange(0, std::memory_order_relaxed);
    if (seen != 0 && now - seen < std::chrono::nanoseconds(left_to_the_program()).count())
      g_kept_blocked.fetch_and(~bit(sig), std::memory_order_relaxed);
  });
}

// The signals pending now (for the process or this thread) that the program's mask lets through.
// One system call, and a load, when none is.
Signals look() noexcept {
  sigset_t pending, late;
  sigpending(&pending);
  sigandset(&late, &pending, &g_program_lets_through);
  const Signals found = sigisemptyset(&late) ? 0 : signals_in(late);
  if (const Signals kept_blocked = g_kept_blocked.load(std::memory_order_relaxed)) note(found, kept_blocked);
  return found;
}

// Those of `of` pending for the process rather than for this thread alone; all of them when the
// kernel cannot tell (no /proc).
Signals pending_for_the_process(Signals of) noexcept {
  t_read_shared = Clock::now();
  const int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return of;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return of;
  text[n] = '\0';
  const char* at = std::strstr(text, "ShdPnd:");
  if (!at) return of;
  return of & static_cast<Signals>(std::strtoull(at + 7, nullptr, 16));
}

// The same, for signals held back already: read again at most once in left_to_the_program(), so a
// thread that finds one pending call after call does not read the file each time. A signal sent
// to this thread alone meanwhile waits that long for it (a thread of the module is sent one only
// by the program's Python it runs).
Signals still_for_the_process(Signals of) noexcept {
  if (of == 0 || Clock::now() - t_read_shared < left_to_the_program()) return of;
  return pending_for_the_process(of);
}

// Takes the program's mask, but for `held`.
void hold_back(Signals held) noexcept {
  t_held = held;
  if (held == 0) {
    pthread_sigmask(SIG_SETMASK, &g_program_signals, nullptr);
    return;
  }
  sigset_t mask = g_program_signals;
  each(held, [&mask](int sig) { sigaddset(&mask, sig); });
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}
}  // namespace

void set_signal_wait(std::chrono::microseconds wait) noexcept {
  g_left_to_the_program_us.store(wait.count(), std::memory_order_relaxed);
}

int signal_waits() noexcept { return g_signal_waits.load(std::memory_order_relaxed); }
int signal_waits_now() noexcept { return g_signal_waits_now.load(std::memory_order_relaxed); }

// Takes the program's mask, but for a signal pending for the process, which a thread of the
// program's is to take: it was sent while every thread of the module blocked it, and taken here
// it would only set CPython's flag while the main thread's wait goes on. Such a signal is held
// back; if it was just sent, the caller leaves it a moment to the program's thread waking up for
// it (leave_to_the_program), so that what the program's Python starts here (a process keeps its
// mask for life) has the program's mask once it is taken. One pending for this thread alone is its
// own to take. A signal sent between the last look and the switch (or while the switch is in the
// kernel) is still taken here: no call unblocks a signal without taking one pending, so a window
// of about a microsecond stays open per switch (longer if the thread is preempted right there),
// where it was one of the main thread's waking up.
ProgramSignals::ProgramSignals() noexcept {
  if (!t_ours || !g_program_signals_kept.load(std::memory_order_acquire)) return;
  changed_ = true;
  const Signals pending = look();
  if (pending == 0) {
    hold_back(0);
    return;
  }
  const Signals kept_blocked = pending & g_kept_blocked.load(std::memory_order_relaxed);
  if (pending == kept_blocked) {
    hold_back(still_for_the_process(kept_blocked));
    return;
  }
  const Signals held = pending_for_the_process(pending);
  just_sent_ = held & ~kept_blocked;
  hold_back(held);
}

void ProgramSignals::leave_to_the_program() noexcept {
  if (just_sent_ == 0) return;
  g_signal_waits.fetch_add(1, std::memory_order_relaxed);
  g_signal_waits_now.fetch_add(1, std::memory_order_relaxed);
  const auto began = Clock::now();
  const auto until = began + left_to_the_program();
  Signals left = just_sent_;
  while (left != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    left &= look();
  }
  g_signal_waits_now.fetch_sub(1, std::memory_order_relaxed);
  just_sent_ = 0;
  if (left == 0) return;
  // Pending since `began` at least: the program's threads keep them blocked.
  g_kept_blocked.fetch_or(left, std::memory_order_relaxed);
  each(left, [since = ns(began)](int sig) { pending_from(sig, since); });
}

void ProgramSignals::refresh() noexcept {
  if (t_held == 0) return;
  const Signals held = still_for_the_process(t_held & look());
  if (held != t_held) hold_back(held);
}

// Back to the mask spawn gave the thread, which every thread of the module holds outside such a
// stretch (started by a thread of the module's or of the program's, whose mask blocks no fault). In
// a child forked meanwhile the thread is the program's, and keeps its mask.
ProgramSignals::~ProgramSignals() {
  if (!changed_ || !t_ours) return;
  pthread_sigmask(SIG_SETMASK, &module_signals(), nullptr);
  t_held = 0;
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
