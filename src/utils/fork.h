// What a fork() leaves behind. The child has only the thread that forked: the runtimes' workers
// are gone, and everything they owned (io_contexts, registered descriptors, an epoll set the child
// shares with its parent) belongs to the parent. A child therefore builds its own runtimes on first
// use, never touches the parent's, and refuses objects that hold the parent's resources.
#pragma once

#include <cstdint>
#include <mutex>

namespace qz::fork {

// 0 in the process that loaded the module; bumped in every child a fork makes (handler installed
// with pthread_atfork, so forks made by C code count too).
std::uint64_t generation() noexcept;

// Holds `m` across every fork (taken before the fork, released after it in parent and child), so a
// child never inherits it locked by a thread it does not have. Only for process-wide leaf mutexes:
// held briefly, never while taking another lock, waiting for the interpreter lock or doing I/O.
void hold_across(std::mutex& m);

// Runs `fn` in every child right after the fork, before the held mutexes are released: for resetting
// state that counted the parent's threads. It must not block or allocate.
void in_child(void (*fn)());

// Remembers the process that made an object holding runtime resources.
class Origin {
 public:
  bool inherited() const noexcept { return generation_ != generation(); }

 private:
  std::uint64_t generation_ = generation();
};

}  // namespace qz::fork
