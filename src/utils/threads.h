// The threads the module starts, and the process's exit as every part of the module sees it. Once
// the interpreter's exit hook has waited for the calls into Python, it stops the module's threads
// and waits for them: after it the process's destructors run, and free what they use (protobuf's
// tables, the module's statics), so a thread left running there reads freed memory. Every thread of
// the module is started by spawn().
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qz::threads {

// The steps of the process's exit, in order; only the exit hook moves it on (set_phase).
enum class Phase : int {
  running,
  // The hook has begun: no thread takes the interpreter lock anew, no callback is called anew.
  closing,
  // The hook waits no more for the calls into Python: a thread back from one parks. The module's
  // threads are told to stop (stop_all), and a thread started now runs nothing.
  stopping,
  // The hook has ended and the interpreter finalizes: references are no longer let go of, a device
  // call is refused, and a thread of the module still running (one the hook gave up on) parks
  // where it next looks (checkpoint, or its end).
  ended,
};

namespace detail {
inline std::atomic<Phase> g_phase{Phase::running};
}  // namespace detail

inline Phase phase() noexcept { return detail::g_phase.load(std::memory_order_acquire); }
void set_phase(Phase phase) noexcept;

// True once the module's threads are told to stop: a loop that may run long (reading a file)
// checks it.
inline bool stopping() noexcept { return phase() >= Phase::stopping; }

// Parks the calling thread, with every signal blocked, until the process ends.
[[noreturn]] void park_for_ever() noexcept;

// Where a thread of the module that exit gave up on stops for good: past the hook, the code it
// would go on to may be torn down by the process's destructors. Nothing for other threads.
void checkpoint() noexcept;

// What exit's line calls a thread of the module it gave up on: fixed, or told by a function the
// hook calls then (under the registry's lock: it reads only what the thread keeps for it).
class Label {
 public:
  Label(const char* fixed) noexcept : fixed_(fixed) {}  // NOLINT: a literal is a label
  explicit Label(std::function<std::string()> told) : told_(std::move(told)) {}
  std::string text() const { return told_ ? told_() : std::string(fixed_); }

 private:
  const char* fixed_ = "";
  std::function<std::string()> told_;
};

namespace detail {
// For its life, the calling thread has the asynchronous signals blocked (all but those of a fault
// and abort), so that a thread it starts begins with them blocked.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// Registers the thread that makes it for its life; `admitted` is false once exit stops threads.
struct Member {
  explicit Member(Label label);
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  Label label;
  bool admitted = false;
  std::atomic<bool> away{false};
};

// Counts the calling thread as the module's to its very end, past its registry entry (Member): the
// program's threads are told from the module's by it.
void count_for_life();
}  // namespace detail

// A std::thread of the module's, running `body` unless exit stops threads by the time it starts.
// What `body` captures is let go of after the thread has left the registry: keep it to values
// whose release touches nothing else (let go of the rest within `body`).
//
// The thread keeps the asynchronous signals blocked from its first instruction on: a signal sent to
// the process (Ctrl-C) goes to a thread of the program's, the main one where Python handles it. A
// thread that unblocked them, even for a moment (as starting a thread does), could take the signal
// first, and the main thread's blocking wait (time.sleep, Event.wait) would go on, the signal
// unseen until it ends. While it runs the program's Python it takes the program's mask instead
// (ProgramSignals), so that what the program starts there is as it would be anywhere else.
template <class F>
std::thread spawn(Label label, F body) {
  const detail::SignalsBlocked blocked;
  return std::thread([label = std::move(label), body = std::move(body)]() mutable {
    detail::count_for_life();
    detail::Member member(std::move(label));
    if (member.admitted) body();
  });
}

// The signal mask of the program's own threads: that of the thread that loaded the module, taken
// by keep_program_signals() then.
void keep_program_signals() noexcept;

// For its life, a thread of the module has the program's signal mask: it runs the program's Python
// (a callback, a logging handler, the release of the program's objects). Nothing for other threads.
// A signal already pending for the process when it switches stays blocked here while it is pending:
// it was sent while every thread of the module blocked it, so a thread of the program's is about to
// take it (the main thread's wait, which Ctrl-C must end); taken here instead, it would only set
// CPython's flag, and that wait would go on. It never waits, nor does work that grows with the
// program (it is made with the interpreter lock held): what is left to settle, it leaves to
// leave_to_the_program, which the caller makes with its lock let go of.
class ProgramSignals {
 public:
  ProgramSignals() noexcept;
  ~ProgramSignals();
  ProgramSignals(const ProgramSignals&) = delete;
  ProgramSignals& operator=(const ProgramSignals&) = delete;

  // Whether signals held back are left to settle: one just sent, not one the program's threads were
  // seen to keep blocked, so that one of them is about to take it; or recorded ones whose threads'
  // masks are due to be read again. The caller, with the interpreter lock let go of (the program's
  // threads run meanwhile), calls leave_to_the_program, then takes the lock back and refreshes:
  // what the program's Python starts here then has the program's mask.
  bool to_settle() const noexcept { return just_sent_ != 0 || reads_masks_; }
  // Waits, up to 10 ms, for the program's threads to take the signals just sent. One they leave
  // pending throughout, or take meanwhile while every thread of the program's blocks it, is one they
  // keep blocked (a critical section, a thread that takes it with sigtimedwait): it is held back at
  // once, with no wait, each time it is found pending, until the program is seen to take it as it
  // comes (found not pending, then pending, then taken, all within that time; however far apart the
  // looks, one pending longer is never counted so), or a thread of the program's lets it through.
  // That last is read from the program's threads' masks, first, for the recorded signals due for it:
  // one let through is left to that thread like one just sent. Each such read takes a bounded number
  // of the threads (the next goes on from there), and comes a hundred times its cost after the last
  // at the least.
  void leave_to_the_program() noexcept;

  // Between two calls into the program's Python under one such stretch: a signal held back that
  // has been taken since is let through again, so that what the next call starts has the
  // program's mask. One thread-local read when none is held back.
  static void refresh() noexcept;

 private:
  bool changed_ = false;
  bool reads_masks_ = false;  // claimed the read of the masks, for the recorded signals held back
  std::uint64_t just_sent_ = 0;  // signal n at bit n - 1
};

// How long a thread of the module leaves a signal just sent to the program's threads (10 ms but in
// tests, which lengthen it), how many such waits have begun, and how many are under way.
void set_signal_wait(std::chrono::microseconds wait) noexcept;
int signal_waits() noexcept;
int signal_waits_now() noexcept;

// For tests: each read of the program's threads' masks, as it ends, on the thread that made it:
// after a wait that a signal was taken in, or for recorded signals found pending.
struct MaskRead {
  bool after_wait = false;
  std::chrono::steady_clock::time_point began, ended;
};
void observe_mask_reads(void (*observer)(const MaskRead&)) noexcept;

// Whether the calling thread is one the module started (spawn), to its very end.
bool ours() noexcept;

// While it exists, `stop` runs when stop_all begins (at once, if it has): it ends what a thread of
// the module waits in (an io_context's run, a wait on a condition). It runs under the registry's
// lock: it must not block, nor take a lock held while an OnStop is made or destroyed.
class OnStop {
 public:
  explicit OnStop(std::function<void()> stop);
  ~OnStop();
  OnStop(const OnStop&) = delete;
  OnStop& operator=(const OnStop&) = delete;

 private:
  std::function<void()> stop_;
};

// Marks the calling thread, if it is the module's, as away or back: away in a call that exit may
// stop waiting for (a call into Python), from which it never comes back into the module's code
// once exit has done so. Exit does not wait for a thread away.
void set_away(bool away) noexcept;

// Exit, once the phase is `stopping`: runs the OnStop functions (once). The threads are not started
// again: this process is ending.
void stop_all();
// Waits until every thread of the module has ended or is away, at most until `until`; false if
// some still ran then.
bool wait_all(std::chrono::steady_clock::time_point until);
// The labels of the threads of the module that have neither ended nor are away.
std::vector<std::string> still_running();

}  // namespace qz::threads
