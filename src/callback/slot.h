// The one way native events leave the device code: a typed slot with set, clear and emit. Device
// code emits native values into slots and knows nothing of who listens; the Python layer sets
// slots with targets that call Python (python/event_sink.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "utils/fork.h"
#include "utils/mutex.h"

namespace qz::callback {

// Marks a process-wide slot: its lock is held across fork, so a child never inherits it locked.
// Such slots are never destroyed, so that a target holding a Python object is never released
// after the interpreter is gone.
struct ProcessWide {};
inline constexpr ProcessWide kProcessWide{};

template <class... Args>
class Slot {
 public:
  using Target = std::function<void(Args...)>;

  Slot() = default;
  explicit Slot(ProcessWide) { fork::hold_across(m_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Replaces the target (an empty one clears the slot) and resumes delivery. The old target is
  // released after the lock, so its destructor never runs under it.
  void set(Target target) {
    std::shared_ptr<const Target> next = target ? std::make_shared<const Target>(std::move(target)) : nullptr;
    std::lock_guard lk(m_);
    std::swap(target_, next);
    paused_ = false;
  }
  void clear() { set(nullptr); }
  // Stops delivery until the next set, keeping the target.
  void pause() {
    std::lock_guard lk(m_);
    paused_ = true;
  }
  // Whether an emit now would reach a target.
  bool has() const {
    std::lock_guard lk(m_);
    return target_ && !paused_;
  }
  // Calls the target with `args`; false when there is none. The target is copied out under the
  // lock and called after it: a target may set its own slot, and a set while an event is being
  // delivered takes effect from the next event.
  bool emit(Args... args) const {
    std::shared_ptr<const Target> target;
    {
      std::lock_guard lk(m_);
      if (!paused_) target = target_;
    }
    if (!target) return false;
    (*target)(std::forward<Args>(args)...);
    return true;
  }

 private:
  mutable Mutex m_;
  std::shared_ptr<const Target> target_;
  bool paused_ = false;
};

// A run of events handled together on one thread (a dispatch turn). A consumer may keep one thing
// for the rest of the turn (the Python layer keeps the interpreter lock: one take per burst).
// Turns nest; the outermost one keeps, and lets go when it ends.
class Turn {
 public:
  Turn() noexcept : outer_(current_ == nullptr) {
    if (outer_) current_ = this;
  }
  ~Turn() {
    if (!outer_) return;
    drop();
    current_ = nullptr;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // The open turn of this thread, or null.
  static Turn* current() noexcept { return current_; }

  // What was kept as a T, or null.
  template <class T>
  T* kept() noexcept {
    return destroy_ == &destroy_as<T> ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
  }
  // Makes a T kept until the turn ends (replacing what was kept).
  template <class T>
  T& keep() {
    static_assert(sizeof(T) <= sizeof(storage_) && alignof(T) <= alignof(std::max_align_t));
    drop();
    T* made = ::new (storage_) T();
    destroy_ = &destroy_as<T>;
    return *made;
  }
  void drop() noexcept {
    if (auto destroy = std::exchange(destroy_, nullptr)) destroy(storage_);
  }

 private:
  template <class T>
  static void destroy_as(void* p) noexcept {
    static_cast<T*>(p)->~T();
  }

  static inline thread_local Turn* current_ = nullptr;
  bool outer_;
  void (*destroy_)(void*) noexcept = nullptr;
  alignas(std::max_align_t) unsigned char storage_[32];
};

}  // namespace qz::callback
