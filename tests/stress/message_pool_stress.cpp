// Decoders on two threads take messages from one pool while two other threads check and drop
// them, so messages return to the pool from threads other than the one that reuses them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/codec/codec.h"
#include "proto/codec/message_pool.h"

namespace qz::proto {
namespace {

constexpr int kPerDecoder = 20000;

std::vector<std::uint8_t> sample(std::uint32_t seq) {
  uvo_proto::SensorApp m;
  if (seq % 3 == 0) {
    auto* imu = m.mutable_imu_data();
    imu->set_seq_num(seq);
    imu->set_acc_raw_data(std::string(60, static_cast<char>(seq)));
  } else {
    auto* afe = m.mutable_afe_data();
    afe->set_seq_num(seq);
    for (std::uint32_t ch = 0; ch < seq % 9; ++ch) afe->add_channel_adc_value(std::string(30, static_cast<char>(ch)));
  }
  return encode(m);
}

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::uint32_t, MessagePtr>> items;
  int producers = 2;
};

TEST(MessagePoolStress, MessagesReturnFromOtherThreads) {
  const MessageInfo& info = message_info(uvo_proto::SensorApp::descriptor());
  auto pool = MessagePool::create();
  Queue q;
  std::atomic<int> wrong{0};
  std::atomic<int> checked{0};

  auto decoder = [&, pool](std::uint32_t first) {
    for (std::uint32_t seq = first; seq < first + kPerDecoder; ++seq) {
      auto m = MessagePool::decode(pool, info, sample(seq));
      if (!m) {
        ++wrong;
        continue;
      }
      std::lock_guard lock(q.mutex);
      q.items.emplace_back(seq, std::move(m).value());
      q.ready.notify_one();
    }
    std::lock_guard lock(q.mutex);
    --q.producers;
    q.ready.notify_all();
  };
  auto checker = [&] {
    for (;;) {
      std::unique_lock lock(q.mutex);
      q.ready.wait(lock, [&] { return !q.items.empty() || q.producers == 0; });
      if (q.items.empty()) return;
      auto [seq, m] = std::move(q.items.front());
      q.items.pop_front();
      lock.unlock();
      if (encode(*m) != sample(seq)) ++wrong;
      ++checked;
    }  // `m` returns to the pool here
  };

  std::vector<std::thread> threads;
  threads.emplace_back(decoder, 0u);
  threads.emplace_back(decoder, 1000000u);
  threads.emplace_back(checker);
  threads.emplace_back(checker);
  pool.reset();  // the decoders' copies and the messages in flight keep the pool alive
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(checked.load(), 2 * kPerDecoder);
}

}  // namespace
}  // namespace qz::proto
