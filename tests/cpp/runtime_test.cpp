#include "utils/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/post.hpp>

namespace qz {
namespace {

using namespace std::chrono_literals;

// Long enough for any hand-over, so that a missing one fails instead of hanging.
constexpr auto kPatience = 20s;

std::thread::id ran_on(asio::any_io_executor ex, std::function<void()> f = [] {}) {
  std::promise<std::thread::id> ran;
  asio::post(ex, [&] {
    f();
    ran.set_value(std::this_thread::get_id());
  });
  auto got = ran.get_future();
  EXPECT_EQ(got.wait_for(kPatience), std::future_status::ready);
  return got.get();
}

// What a held call's task shares with the test.
struct Held {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> kept_worker;
  std::promise<std::thread::id> rest_ran_on;
  std::thread::id thread;
};

// Work between handlers whose call is held past the limit: the worker's handlers run meanwhile on a
// new thread; the held thread, once its call returns, runs nothing more of the worker and hands its
// rest over; the rest and everything after it run on the new thread.
TEST(HostedRuntime, AHeldCallLosesItsWorkerToANewThread) {
  Runtime runtime(1, Runtime::Calls::hosted);
  const auto ex = runtime.executor();
  auto held = std::make_shared<Held>();
  asio::post(ex, [held] {
    Runtime::Worker::host()->run_between(
        [](Runtime::Worker& worker, std::shared_ptr<void> arg) {
          auto h = std::static_pointer_cast<Held>(arg);
          h->thread = std::this_thread::get_id();
          const auto stamp = worker.enter_call();
          h->entered.set_value();
          h->released.wait();
          const bool kept = worker.end_call(stamp);
          h->kept_worker.set_value(kept);
          if (!kept) worker.post([h] { h->rest_ran_on.set_value(std::this_thread::get_id()); });
        },
        held);
  });
  held->entered.get_future().wait();
  const std::thread::id meanwhile = ran_on(ex);  // no release yet: a new thread runs it
  EXPECT_NE(meanwhile, held->thread);
  held->release.set_value();
  auto kept = held->kept_worker.get_future();
  ASSERT_EQ(kept.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(kept.get());
  auto rest = held->rest_ran_on.get_future();
  ASSERT_EQ(rest.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(rest.get(), meanwhile);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ran_on(ex), meanwhile);
}

// Calls shorter than the limit keep their worker.
TEST(HostedRuntime, ShortCallsKeepTheirWorker) {
  Runtime runtime(1, Runtime::Calls::hosted);
  const auto ex = runtime.executor();
  const std::thread::id first = ran_on(ex);
  std::vector<bool> kept;
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ran_on(ex, [&] {
                Runtime::Worker* worker = Runtime::Worker::host();
                const auto stamp = worker->enter_call();
                std::this_thread::sleep_for(Runtime::Worker::kHeldLimit / 8);
                kept.push_back(worker->end_call(stamp));
              }),
              first);
  EXPECT_EQ(kept, std::vector<bool>(20, true));
}

// The calls made one after another between two turns of the io_context have Worker::kShare of
// its time: past it enter_call refuses, and after the next turn a new stretch begins.
TEST(HostedRuntime, AStretchOfCallsHasAShareOfTheWorker) {
  Runtime runtime(1, Runtime::Calls::hosted);
  struct Stretches {
    std::vector<bool> made;
    std::promise<void> done;
  };
  auto seen = std::make_shared<Stretches>();
  const Runtime::Worker::Task second = [](Runtime::Worker& worker, std::shared_ptr<void> arg) {
    auto s = std::static_pointer_cast<Stretches>(arg);
    const auto stamp = worker.enter_call();
    s->made.push_back(stamp != 0);
    if (stamp != 0) worker.end_call(stamp);
    s->done.set_value();
  };
  asio::post(runtime.executor(), [seen, second] {
    Runtime::Worker::host()->run_between(
        [](Runtime::Worker& worker, std::shared_ptr<void> arg) {
          auto s = std::static_pointer_cast<Stretches>(arg);
          auto stamp = worker.enter_call();
          s->made.push_back(stamp != 0);
          std::this_thread::sleep_for(Runtime::Worker::kShare + Runtime::Worker::kShare / 4);
          s->made.push_back(worker.end_call(stamp));
          stamp = worker.enter_call();
          s->made.push_back(stamp != 0);
        },
        seen);
    // After the io_context's next turn.
    Runtime::Worker::host()->post([seen, second] { Runtime::Worker::host()->run_between(second, seen); });
  });
  ASSERT_EQ(seen->done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(seen->made, (std::vector<bool>{true, true, false, true}));
}

TEST(HostedRuntime, OnlyAHostingRuntimesWorkersHost) {
  Runtime hosting(1, Runtime::Calls::hosted), other(1);
  bool on_hosting = false, on_other = true;
  ran_on(hosting.executor(), [&] { on_hosting = Runtime::Worker::host() != nullptr; });
  ran_on(other.executor(), [&] { on_other = Runtime::Worker::host() != nullptr; });
  EXPECT_TRUE(on_hosting);
  EXPECT_FALSE(on_other);
  EXPECT_EQ(Runtime::Worker::host(), nullptr);
}

}  // namespace
}  // namespace qz
