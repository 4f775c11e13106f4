#include "utils/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  t_holding_back = false;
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
// The program's mask, but for the signals it lets through that are pending now (for the process,
// or for this thread, which the module's code does not signal). What is sent between the look and
// the switch is still taken here: a window of two system calls, where it was one of the main
// thread's waking up.
void program_mask_but_pending() noexcept {
  sigset_t pending, late;
  sigpending(&pending);
  sigandset(&late, &pending, &g_program_lets_through);
  t_holding_back = !sigisemptyset(&late);
  if (!t_holding_back) {
    pthread_sigmask(SIG_SETMASK, &g_program_signals, nullptr);
    return;
  }
  sigset_t mask;
  sigorset(&mask, &g_program_signals, &late);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}
}  // namespace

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
