#include "utils/threads.h"

#include <pthread.h>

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
  std::atomic<bool> stopping{false};  // written under m
  std::vector<detail::Member*> members;
  std::vector<const std::function<void()>*> on_stop;
};

thread_local detail::Member* t_member = nullptr;

// Never destroyed: threads leave it while the process's destructors run. A forked child has none
// of its parent's threads, nor their io_contexts to stop: it makes its own.
fork::Lazy<Registry> g_registry;

Registry& registry() {
  return g_registry.get([] { return new Registry(); });
}

}  // namespace

detail::SignalsBlocked::SignalsBlocked() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  // A fault's signal is the kernel's to deliver to the thread that faulted (blocked, it would kill
  // the process without the handler a sanitizer or crash reporter installed); abort() raises its own.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &before_);
}

detail::SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

detail::Member::Member() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  admitted = !r.stopping.load(std::memory_order_relaxed);
  r.members.push_back(this);
  t_member = this;
}

detail::Member::~Member() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  std::erase(r.members, this);
  t_member = nullptr;
  r.ended.notify_all();
}

bool stopping() noexcept { return registry().stopping.load(std::memory_order_relaxed); }

OnStop::OnStop(std::function<void()> stop) : stop_(std::move(stop)) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  if (r.stopping.load(std::memory_order_relaxed))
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

bool stop_all(std::chrono::steady_clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lk(r.m);
  if (!r.stopping.exchange(true, std::memory_order_relaxed))
    for (const std::function<void()>* stop : r.on_stop) (*stop)();
  // A thread comes back from being away only before its caller let stop_all begin (exit, once its
  // wait for the calls is over), or never (see set_away): only an end changes what is waited for.
  return r.ended.wait_until(lk, deadline, [&r] {
    return std::all_of(r.members.begin(), r.members.end(), [](const detail::Member* m) { return m->away.load(); });
  });
}

}  // namespace qz::threads
