#include "utils/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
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
  // The kernel's ids of the module's threads, to their very end: past its registry entry a thread
  // still runs its last clean-up, which may take the program's mask (a thread state's release).
  std::vector<pid_t> tids;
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

// The signals the program's threads were seen to keep blocked (ProgramSignals::leave_to_the_program:
// pending for a whole wait, or taken during it while every thread of the program's blocked them);
// those of them a look found pending since the record last found them taken ("open"); and for each,
// a time (steady clock, ns) at or before a look that found it not pending (0: none since it was
// recorded). Changed only by the holder of g_record_busy, which reads what is pending itself, so
// that the record's sightings of a signal follow each other as they were made.
std::atomic<Signals> g_kept_blocked{0};
std::atomic<Signals> g_open{0};
std::atomic<std::int64_t> g_clear_at[kSignals];
std::atomic<bool> g_record_busy{false};
// When the program's threads' masks may next be read for recorded signals found pending (steady
// clock, ns), or kReading while a thread of the module has claimed that read. A read costs some
// microseconds per thread of the program's it reads: the next one comes a hundred times its cost
// after its end, and the wait's length at the least, so that however many threads the program has,
// the reads take about 1% of a core at most. Each reads kMaskReadThreads of them at most, so that
// the call into Python it comes before waits for it a bounded time; the next goes on from there
// (g_masks_from, under the claim).
constexpr std::int64_t kReading = INT64_MAX;
constexpr int kMaskReadShare = 100;
constexpr std::size_t kMaskReadThreads = 32;
std::atomic<std::int64_t> g_masks_due{0};
std::int64_t g_masks_from = 0;
std::atomic<void (*)(const MaskRead&)> g_mask_read_observer{nullptr};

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
  g_open.store(0, std::memory_order_relaxed);
  for (auto& at : g_clear_at) at.store(0, std::memory_order_relaxed);
  g_masks_due.store(0, std::memory_order_relaxed);  // a thread of the parent's may have claimed it
  g_masks_from = 0;
  g_record_busy.store(false, std::memory_order_relaxed);  // a thread of the parent's may have held it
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

// The signals pending now (for the process or this thread) that the program's mask lets through.
Signals pending_now() noexcept {
  sigset_t pending, late;
  sigpending(&pending);
  sigandset(&late, &pending, &g_program_lets_through);
  return sigisemptyset(&late) ? 0 : signals_in(late);
}

// Reads a file of /proc into `text`, ended by a null; false when it cannot be read.
bool read_status(const char* path, char (&text)[4096]) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// The mask field `name` ("SigBlk:", "ShdPnd:") of a status text, as signals; `otherwise` without it.
Signals status_signals(const char* text, const char* name, Signals otherwise) noexcept {
  const char* at = std::strstr(text, name);
  return at ? static_cast<Signals>(std::strtoull(at + std::strlen(name), nullptr, 16)) : otherwise;
}

// Those of `of` that a thread of the program's lets through now, as the kernel shows each thread's
// mask (a thread waiting in sigwait for a signal lets it through meanwhile, as it takes it when it
// comes): such a thread is about to take it. False when the threads cannot be read. Reads `most`
// threads at most, from position `from` of the kernel's list of them on (0: its start), and leaves
// `from` where the next read goes on (0 once it has found one, or read to the list's end). The list
// is read a few entries at a time, from that position: listing every thread costs about a
// microsecond each. Its cost grows with the threads it reads: never made with the interpreter lock
// held.
bool read_let_through(Signals of, Signals& let_through, std::int64_t& from, std::size_t most) noexcept {
  let_through = 0;
  std::vector<pid_t> module_threads;
  try {
    Registry& r = registry();
    const std::lock_guard lk(r.m);
    module_threads = r.tids;
  } catch (...) {
    return false;
  }
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::int64_t here = std::exchange(from, 0);
  if (here != 0 && ::lseek(fd, here, SEEK_SET) != here) here = 0;  // read from the start instead
  alignas(dirent64) char entries[1024];
  for (bool done = false; !done;) {
    const long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;  // the list's end
    for (long at = 0; at < n && !done;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const std::int64_t position = std::exchange(here, entry->d_off);
      char* end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (tid <= 0 || *end != '\0') continue;
      if (most == 0) {
        from = position;
        done = true;
        break;
      }
      if (std::find(module_threads.begin(), module_threads.end(), tid) != module_threads.end()) continue;
      --most;
      char path[48], text[4096];
      std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
      if (!read_status(path, text)) continue;  // ended meanwhile
      if (const char* state = std::strstr(text, "State:")) {
        state += 6;
        while (*state == ' ' || *state == '\t') ++state;
        if (*state == 'Z' || *state == 'X') continue;  // a thread that has ended takes nothing
      }
      let_through |= of & ~status_signals(text, "SigBlk:", ~Signals{0});
      done = let_through == of;
    }
  }
  ::close(fd);
  return true;
}

// The same, with the read's span, which the observer (tests) is told of.
bool let_through_by_the_program(Signals of, Signals& let_through, MaskRead& read, std::int64_t& from,
                                std::size_t most = SIZE_MAX) noexcept {
  read.began = Clock::now();
  const bool done = read_let_through(of, let_through, from, most);
  read.ended = Clock::now();
  if (auto* observer = g_mask_read_observer.load(std::memory_order_acquire); observer && done) observer(read);
  return done;
}

// The record's lock, taken only if free (a thread that finds it taken leaves its sighting out,
// which at most keeps a signal recorded longer), or waited for (RecordBusy::wait).
class RecordBusy {
 public:
  enum Wait { wait };
  RecordBusy() noexcept : mine_(!g_record_busy.exchange(true, std::memory_order_acquire)) {}
  explicit RecordBusy(Wait) noexcept : mine_(true) {
    while (g_record_busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~RecordBusy() {
    if (mine_) g_record_busy.store(false, std::memory_order_release);
  }
  RecordBusy(const RecordBusy&) = delete;
  RecordBusy& operator=(const RecordBusy&) = delete;
  explicit operator bool() const noexcept { return mine_; }

 private:
  bool mine_;
};

// Under the record's lock: notes those of `of` that are pending now as open.
void note_open(const RecordBusy&, Signals of) noexcept {
  of &= g_kept_blocked.load(std::memory_order_relaxed) & ~g_open.load(std::memory_order_relaxed);
  if (of != 0 && (of &= pending_now()) != 0) g_open.fetch_or(of, std::memory_order_relaxed);
}

// Under the record's lock: the signals of `of` are no longer recorded.
void forget(const RecordBusy&, Signals of) noexcept {
  g_kept_blocked.fetch_and(~of, std::memory_order_relaxed);
  g_open.fetch_and(~of, std::memory_order_relaxed);
  each(of, [](int sig) { g_clear_at[sig - 1].store(0, std::memory_order_relaxed); });
}

// Records `kept` as kept blocked by the program's threads, open while pending.
void record(Signals kept) noexcept {
  const RecordBusy busy(RecordBusy::wait);
  g_kept_blocked.fetch_or(kept, std::memory_order_relaxed);
  note_open(busy, kept);
}

// For the recorded signals a look found pending, under the interpreter lock maybe: notes those not
// yet open as open (unless another thread changes the record: a later look does), and claims the
// read of the program's threads' masks for them if it is due. Whether it claimed it.
[[gnu::cold]] bool note_pending(Signals recorded) noexcept {
  if ((recorded & ~g_open.load(std::memory_order_relaxed)) != 0)
    if (const RecordBusy busy; busy) note_open(busy, recorded);
  std::int64_t due = g_masks_due.load(std::memory_order_relaxed);
  return due != kReading && ns(Clock::now()) >= due &&
         g_masks_due.compare_exchange_strong(due, kReading, std::memory_order_acquire, std::memory_order_relaxed);
}

// With the read claimed (note_pending) and the interpreter lock let go of: forgets the recorded
// signals of `recorded` that a thread of the program's lets through now, which is about to take
// them. Those forgotten.
[[gnu::cold]] Signals recheck(Signals recorded) noexcept {
  if (recorded == 0) {  // taken meanwhile, or pending for this thread alone
    g_masks_due.store(0, std::memory_order_release);
    return 0;
  }
  Signals let_through = 0;  // stays so when the masks cannot be read: the record as it was
  MaskRead read{.after_wait = false};
  let_through_by_the_program(recorded, let_through, read, g_masks_from, kMaskReadThreads);
  const auto next = std::max<Clock::duration>(left_to_the_program(), kMaskReadShare * (read.ended - read.began));
  g_masks_due.store(ns(read.ended + next), std::memory_order_release);
  if (let_through == 0) return 0;
  const RecordBusy busy(RecordBusy::wait);
  forget(busy, let_through);
  return let_through;
}

// Closes the open signals of `taken` that are still not pending. A signal that was not pending at
// its last close, was found pending since, and is not pending now, all within left_to_the_program(),
// was taken as it came, since its coming lies between the two closes: it is forgotten, and the next
// one sent is left to the program's threads again. However far apart the looks, a signal pending
// longer than that is never counted as taken as it comes.
[[gnu::cold]] void note_taken(Signals taken) noexcept {
  const RecordBusy busy;
  if (!busy) return;  // a later look closes them
  const std::int64_t before = ns(Clock::now());
  taken &= g_open.load(std::memory_order_relaxed) & ~pending_now();
  const std::int64_t after = ns(Clock::now());
  if (taken == 0) return;
  g_open.fetch_and(~taken, std::memory_order_relaxed);
  const std::int64_t wait = std::chrono::nanoseconds(left_to_the_program()).count();
  Signals as_it_came = 0;
  each(taken, [&](int sig) {
    std::atomic<std::int64_t>& clear_at = g_clear_at[sig - 1];
    const std::int64_t last = clear_at.load(std::memory_order_relaxed);
    if (last != 0 && after - last < wait) as_it_came |= bit(sig);
    clear_at.store(before, std::memory_order_relaxed);
  });
  if (as_it_came != 0) forget(busy, as_it_came);
}

// The same as pending_now(), and the record's close of the open signals found taken: one system call
// and one load while none is open.
Signals look() noexcept {
  const Signals found = pending_now();
  if (const Signals taken = g_open.load(std::memory_order_relaxed) & ~found) note_taken(taken);
  return found;
}

// Those of `of` pending for the process rather than for this thread alone; all of them when the
// kernel cannot tell (no /proc).
Signals pending_for_the_process(Signals of) noexcept {
  t_read_shared = Clock::now();
  char text[4096];
  return read_status("/proc/thread-self/status", text) ? of & status_signals(text, "ShdPnd:", of) : of;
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

void observe_mask_reads(void (*observer)(const MaskRead&)) noexcept {
  g_mask_read_observer.store(observer, std::memory_order_release);
}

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
  if (kept_blocked != 0) reads_masks_ = note_pending(kept_blocked);
  if (pending == kept_blocked) {
    hold_back(still_for_the_process(kept_blocked));
    return;
  }
  const Signals held = pending_for_the_process(pending);
  just_sent_ = held & ~kept_blocked;
  hold_back(held);
}

void ProgramSignals::leave_to_the_program() noexcept {
  // A recorded signal that a thread of the program's lets through again is its to take: left to it
  // as one just sent.
  if (std::exchange(reads_masks_, false))
    just_sent_ |= recheck(t_held & g_kept_blocked.load(std::memory_order_relaxed));
  if (just_sent_ == 0) return;
  g_signal_waits.fetch_add(1, std::memory_order_relaxed);
  g_signal_waits_now.fetch_add(1, std::memory_order_relaxed);
  const auto began = Clock::now();
  const auto until = began + left_to_the_program();
  const Signals sent = std::exchange(just_sent_, 0);
  Signals left = sent;
  while (left != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    left &= look();
  }
  g_signal_waits_now.fetch_sub(1, std::memory_order_relaxed);
  // Pending for the whole wait, the program's threads keep them blocked. Taken during it, they were
  // taken as they came only if a thread of the program's lets them through: when the wait began late
  // (the callbacks come far apart), one taken by a thread that keeps it blocked (sigtimedwait) may
  // have been pending for much longer than the wait.
  Signals kept = left;
  if (Signals let_through = 0; sent != left) {
    MaskRead read{.after_wait = true};
    std::int64_t from = 0;
    if (let_through_by_the_program(sent & ~left, let_through, read, from)) kept |= sent & ~left & ~let_through;
  }
  if (kept != 0) record(kept);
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
  if (reads_masks_) g_masks_due.store(0, std::memory_order_release);  // claimed, not read: due still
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

void detail::count_for_life() {
  // Made before anything else the thread keeps, so destroyed after all of it.
  thread_local const struct Counted {
    pid_t tid = ::gettid();
    Counted() {
      Registry& r = registry();
      std::lock_guard lk(r.m);
      r.tids.push_back(tid);
    }
    ~Counted() {
      Registry& r = registry();
      std::lock_guard lk(r.m);
      std::erase(r.tids, tid);
    }
  } counted;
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
