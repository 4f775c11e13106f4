// The module's mutexes and condition variables. No log record is made while one is held: a record
// goes to Python's logging, which takes the interpreter lock, and a thread that holds that lock may
// be waiting for the mutex (a record made under a lock is kept and written once it is let go).
// Builds with QZ_LOCK_CHECK (the tests' and the test hooks') count the module's mutexes each thread
// holds, and a record made while the count is not zero stops the process, naming the record
// (log::emit). Other builds use the standard types as they are.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qz {

namespace lock_check {
#ifdef QZ_LOCK_CHECK
// The module's mutexes the calling thread holds.
inline thread_local unsigned t_held = 0;
inline void took() noexcept { ++t_held; }
inline void gave() noexcept { --t_held; }
inline unsigned held() noexcept { return t_held; }
#else
inline void took() noexcept {}
inline void gave() noexcept {}
inline constexpr unsigned held() noexcept { return 0; }
#endif
}  // namespace lock_check

#ifdef QZ_LOCK_CHECK
class Mutex {
 public:
  void lock() {
    m_.lock();
    lock_check::took();
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    lock_check::took();
    return true;
  }
  void unlock() {
    lock_check::gave();
    m_.unlock();
  }

 private:
  std::mutex m_;
};
// Waits through Mutex's own unlock and lock, so a thread waiting here counts it as let go.
using CondVar = std::condition_variable_any;
#else
using Mutex = std::mutex;
using CondVar = std::condition_variable;
#endif

}  // namespace qz
