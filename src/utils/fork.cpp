#include "utils/fork.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <new>

#include "utils/mutex.h"
#include "utils/panic.h"

namespace qz::fork {
namespace {

constexpr std::size_t kCapacity = 32;  // process-wide singletons only: a handful

struct Registry {
  Mutex m;  // taken first before a fork, so registrations never race with one
  std::array<Mutex*, kCapacity> held{};
  std::size_t held_count = 0;
  std::array<Mutex*, kCapacity> renewed{};
  std::size_t renewed_count = 0;
  std::array<void (*)(), kCapacity> child_fns{};
  std::size_t child_count = 0;
};

std::atomic<std::uint64_t> g_generation{0};

// Never destroyed: a fork may come while static destructors run.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

void prepare() {
  Registry& r = registry();
  r.m.lock();
  for (std::size_t i = 0; i < r.held_count; ++i) r.held[i]->lock();
}

void release_all() {
  Registry& r = registry();
  for (std::size_t i = r.held_count; i-- > 0;) r.held[i]->unlock();
  r.m.unlock();
}

void child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  Registry& r = registry();
  for (std::size_t i = 0; i < r.renewed_count; ++i) new (r.renewed[i]) Mutex();
  for (std::size_t i = 0; i < r.child_count; ++i) r.child_fns[i]();
  release_all();
}

// Installed when the library is loaded, before any thread of ours exists.
[[maybe_unused]] const bool kInstalled = [] {
  registry();
  return ::pthread_atfork(&prepare, &release_all, &child) == 0;
}();

}  // namespace

std::uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

void hold_across(Mutex& m) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  if (r.held_count == kCapacity) panic("too many mutexes held across fork");
  r.held[r.held_count++] = &m;
}

void renew_in_child(Mutex& m) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  if (r.renewed_count == kCapacity) panic("too many mutexes renewed in a child");
  r.renewed[r.renewed_count++] = &m;
}

void in_child(void (*fn)()) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  if (r.child_count == kCapacity) panic("too many fork handlers");
  r.child_fns[r.child_count++] = fn;
}

}  // namespace qz::fork
