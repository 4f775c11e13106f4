// A buffer's storage goes round between threads: a pusher fills what push() hands back while
// readers take packets, check them and give them back, and the limit keeps changing. Every packet
// is read once with its own samples, or pushed out by the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "uvo/sample_buffer.h"

namespace qz {
namespace {

constexpr std::uint32_t kPackets = 200000;

TEST(SampleBufferStress, StorageReusedAcrossThreads) {
  SampleBuffer buffer;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> read{0};
  std::atomic<int> wrong{0};
  std::vector<std::atomic<std::uint8_t>> seen(kPackets + 1);

  std::thread pusher([&] {
    SamplePacket next;
    for (std::uint32_t seq = 1; seq <= kPackets; ++seq) {
      next.seq_num = seq;
      // Lengths change, storage is reused; now and then one too large to be kept for reuse.
      next.bytes.assign(seq % 1000 == 0 ? 5000 : seq % 7 * 10, static_cast<std::uint8_t>(seq));
      next = buffer.push(std::move(next));
    }
    done = true;
  });
  auto reader = [&](std::uint64_t take) {
    while (!done) {
      std::vector<SamplePacket> got = buffer.take(take, false);
      std::uint32_t last = 0;
      for (const SamplePacket& p : got) {
        const std::size_t size = p.seq_num % 1000 == 0 ? 5000 : p.seq_num % 7 * 10;
        if (p.seq_num <= last || p.bytes.size() != size || seen[p.seq_num]++ != 0) ++wrong;
        for (std::uint8_t v : p.bytes)
          if (v != static_cast<std::uint8_t>(p.seq_num)) ++wrong;
        last = p.seq_num;
      }
      read += got.size();
      buffer.give_back(got);
    }
  };
  std::thread limits([&] {
    for (std::size_t i = 0; !done; ++i) buffer.set_limit(i % 3 == 0 ? 0 : 1 + i % 500);
  });
  std::thread r1(reader, 3), r2(reader, 1000);
  pusher.join();
  limits.join();
  r1.join();
  r2.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(read + buffer.dropped() + buffer.snapshot().size(), kPackets);
}

}  // namespace
}  // namespace qz
