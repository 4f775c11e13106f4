// What a fork() leaves behind. The child has only the thread that forked: the runtimes' workers
// are gone, and everything they owned (io_contexts, registered descriptors, an epoll set the child
// shares with its parent) belongs to the parent. A child therefore builds its own runtimes on first
// use, never touches the parent's, and refuses objects that hold the parent's resources.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "utils/mutex.h"

namespace qz::fork {

// 0 in the process that loaded the module; bumped in every child a fork makes (handler installed
// with pthread_atfork, so forks made by C code count too).
std::uint64_t generation() noexcept;

// Holds `m` across every fork (taken before the fork, released after it in parent and child), so a
// child never inherits it locked by a thread it does not have. Only for process-wide leaf mutexes:
// held briefly, never while taking another lock, waiting for the interpreter lock or doing I/O.
void hold_across(Mutex& m);

// Runs `fn` in every child right after the fork, before the held mutexes are released: for resetting
// state that counted the parent's threads. It must not block or allocate.
void in_child(void (*fn)());

// Makes `m` anew in every child, before the in_child functions run: for a mutex that a thread the
// child does not have may have held, guarding nothing the child keeps.
void renew_in_child(Mutex& m);

// One T per process, made on first use and never destroyed (threads may use it while the process
// exits). A forked child makes its own on first use and never touches the parent's, which may hold
// threads, descriptors and locks the child does not have.
template <class T>
class Lazy {
 public:
  Lazy() { renew_in_child(build_); }
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // This process's T; `make()` returns a new one when there is none yet.
  template <class Make>
  T& get(Make&& make) {
    if (T* v = find()) return *v;
    std::lock_guard lk(build_);
    if (T* v = find()) return *v;
    auto* made = new Made{generation(), make()};
    made_.store(made, std::memory_order_release);
    return *made->value;
  }

  // This process's T, or null while it has none.
  T* find() const noexcept {
    const Made* m = made_.load(std::memory_order_acquire);
    return m && m->generation == generation() ? m->value : nullptr;
  }

 private:
  struct Made {
    std::uint64_t generation;
    T* value;
  };
  std::atomic<Made*> made_{nullptr};  // leaked with its value
  Mutex build_;
};

// Remembers the process that made an object holding runtime resources.
class Origin {
 public:
  bool inherited() const noexcept { return generation_ != generation(); }

 private:
  std::uint64_t generation_ = generation();
};

}  // namespace qz::fork
