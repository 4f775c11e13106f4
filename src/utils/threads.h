// The threads the module starts, for the process's exit. Once the interpreter's exit hook has
// waited for the calls into Python, it stops them and waits for them (stop_all): after it the
// process's destructors run, and free what they use (protobuf's tables, the module's statics), so
// a thread left running there reads freed memory. Every thread of the module is started by spawn().
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace qz::threads {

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

// Registers the thread that makes it for its life; `admitted` is false once stop_all has begun.
struct Member {
  Member();
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  bool admitted = false;
  std::atomic<bool> away{false};
};
}  // namespace detail

// A std::thread of the module's, running `body` unless stop_all has begun by the time it starts.
// What `body` captures is let go of after the thread has left the registry: keep it to values
// whose release touches nothing else (let go of the rest within `body`).
//
// The thread keeps the asynchronous signals blocked from its first instruction on: a signal sent to
// the process (Ctrl-C) goes to a thread of the program's, the main one where Python handles it. A
// thread that unblocked them, even for a moment (as starting a thread does), could take the signal
// first, and the main thread's blocking wait (time.sleep, Event.wait) would go on, the signal
// unseen until it ends. What a callback starts (a thread, a process) inherits that mask.
template <class F>
std::thread spawn(F body) {
  const detail::SignalsBlocked blocked;
  return std::thread([body = std::move(body)]() mutable {
    detail::Member member;
    if (member.admitted) body();
  });
}

// True once stop_all has begun: a loop that may run long (reading a file) checks it.
bool stopping() noexcept;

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
// once exit has done so. stop_all does not wait for a thread away.
void set_away(bool away) noexcept;

// Exit: sets stopping(), runs the OnStop functions and waits until every thread of the module has
// ended or is away, at most until `deadline`; false if some still ran then. The threads are not
// started again: this process is ending.
bool stop_all(std::chrono::steady_clock::time_point deadline);

}  // namespace qz::threads
