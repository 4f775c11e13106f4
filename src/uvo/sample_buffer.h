// The kit's process-wide sample buffers: the newest packets of each kind, at most `limit` of
// them (1000 until changed). The message-stream task fills them on the port's worker. A buffer
// keeps of each packet only what its row is made of (SamplePacket), never the decoded message, so
// the message goes back to its parser's pool at once; the rows are decoded when Python reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "utils/fork.h"
#include "utils/memory.h"
#include "utils/mutex.h"
#include "uvo/sample_rows.h"

namespace qz {

class SampleBuffer {
  static constexpr std::size_t kSpares = 512;           // a few reads' worth at the kit's fastest
  static constexpr std::size_t kSpareBytes = 4096;      // larger storage is freed, not kept for reuse
  static constexpr std::size_t kReleaseBytes = 16 << 20;  // held this much less: freed memory goes back

 public:
  SampleBuffer() { fork::hold_across(mutex_); }

  // Appends the packet as the newest, then drops the oldest until at most the limit remain (a
  // limit of 0 leaves the buffer empty). The limit is read at every push, under the buffer's lock,
  // the one lock a push takes. Returns storage to fill next: a packet a reader gave back or the
  // limit pushed out (empty when there is none). A steady stream then allocates nothing, and no
  // memory goes back and forth between the pushing and the reading thread's heaps.
  SamplePacket push(SamplePacket packet) {
    std::vector<SamplePacket> freed;  // released after the lock is let go
    bool release = false;
    SamplePacket next;
    {
      std::lock_guard lk(mutex_);
      forget_inherited();
      held_ += cost(packet);
      peak_ = std::max(peak_, held_);
      packets_.push_back(std::move(packet));
      const std::size_t max = limit();
      while (packets_.size() > max) {
        held_ -= cost(packets_.front());
        keep_spare(packets_.front(), freed);
        packets_.pop_front();
        ++dropped_;
      }
      release = should_release();
      if (!spares_.empty()) {
        next = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    freed.clear();
    if (release) release_free_memory();
    return next;
  }

  // The newest min(n, held) packets, oldest first, removed from the buffer. With `clean` the older
  // ones go too (they are dropped unread). The reader gives them back when done.
  std::vector<SamplePacket> take(std::uint64_t n, bool clean) {
    std::vector<SamplePacket> out;
    std::deque<SamplePacket> discarded;  // released after the lock is let go
    {
      std::lock_guard lk(mutex_);
      forget_inherited();
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, packets_.size()));
      out.reserve(count);
      const auto first = packets_.end() - static_cast<std::ptrdiff_t>(count);
      for (auto it = first; it != packets_.end(); ++it) held_ -= cost(*it);
      std::move(first, packets_.end(), std::back_inserter(out));
      packets_.erase(first, packets_.end());
      if (clean) {
        discarded.swap(packets_);
        held_ = 0;
      }
    }
    return out;
  }

  // Packets a reader took and is done with: small ones are kept for push() to fill again, the
  // rest freed, and once the buffer holds much less than it did, the freed memory goes back to
  // the system.
  void give_back(std::vector<SamplePacket>& done) {
    std::vector<SamplePacket> freed;
    bool release = false;
    {
      std::lock_guard lk(mutex_);
      for (SamplePacket& p : done) keep_spare(p, freed);
      release = should_release();
    }
    done.clear();
    freed.clear();
    if (release) release_free_memory();
  }

  // Packets the limit has pushed out so far.
  std::uint64_t dropped() const {
    std::lock_guard lk(mutex_);
    return dropped_;
  }

  void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // A copy of the packets, oldest first.
  std::vector<SamplePacket> snapshot() const {
    std::lock_guard lk(mutex_);
    return {packets_.begin(), packets_.end()};
  }

  void clear() {
    std::deque<SamplePacket> discarded;
    bool release = false;
    {
      std::lock_guard lk(mutex_);
      forget_inherited();
      discarded.swap(packets_);
      held_ = 0;
      release = should_release();
    }
    discarded.clear();
    if (release) release_free_memory();
  }

 private:
  static std::size_t cost(const SamplePacket& p) { return sizeof(SamplePacket) + p.bytes.capacity(); }

  void keep_spare(SamplePacket& p, std::vector<SamplePacket>& freed) {
    if (spares_.size() < kSpares && p.bytes.capacity() <= kSpareBytes)
      spares_.push_back(std::move(p));
    else if (p.bytes.capacity() != 0)
      freed.push_back(std::move(p));
  }

  // True once the buffer holds kReleaseBytes less than at its peak since the last release: what it
  // let go is then worth handing back to the system.
  bool should_release() {
    if (peak_ - held_ < kReleaseBytes) return false;
    peak_ = held_;
    return true;
  }

  // In a forked child the packets are the parent's: the child starts with none of them.
  void forget_inherited() {
    if (!origin_.inherited()) return;
    packets_.clear();
    held_ = peak_ = 0;
    origin_ = fork::Origin();
  }

  mutable Mutex mutex_;
  fork::Origin origin_;
  std::deque<SamplePacket> packets_;
  std::vector<SamplePacket> spares_;  // storage for push()
  std::size_t held_ = 0;               // what packets_ costs, in bytes
  std::size_t peak_ = 0;               // the most it cost since memory last went back
  std::uint64_t dropped_ = 0;
  std::atomic<std::size_t> limit_{1000};
};

SampleBuffer& afe_buffer();   // AFE_BUFFER, AFE_BUFFER_LEN
SampleBuffer& imu_buffer();   // IMU_BUFFER, IMU_BUFFER_LEN
SampleBuffer& mag_buffer();   // MAG_BUFFER, MAG_BUFFER_LEN
SampleBuffer& flex_buffer();  // FLEX_BUFFER, FLEX_BUFFER_LEN

}  // namespace qz
