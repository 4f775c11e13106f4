// The kit's process-wide sample buffers: the newest packets of each kind, at most `limit` of
// them (1000 until changed). The message-stream task fills them on the port's worker. IMU,
// magnetometer and flex packets are those of the decoded messages themselves, shared, not copied:
// such a packet keeps its message alive until it is read or pushed out, and the message then goes
// back to its parser's pool for reuse. AFE packets, the bulk of the stream, are kept decoded
// (AfeSamples): their message goes back at once, and a reader only makes the Python objects.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "generated/uvo_proto.pb.h"
#include "utils/fork.h"
#include "uvo/sample_rows.h"

namespace qz {

// `Held` is what the buffer keeps of a packet: the packet shared with its message, or the packet
// itself.
template <class Packet, class Held = std::shared_ptr<const Packet>>
class SampleBuffer {
  static constexpr bool kByValue = std::is_same_v<Held, Packet>;
  static constexpr std::size_t kSpares = 512;  // a few reads' worth at the kit's fastest

 public:
  SampleBuffer() { fork::hold_across(mutex_); }

  // Appends the packet as the newest, then drops the oldest until at most the limit remain
  // (a limit of 0 leaves the buffer empty). The limit is read at every push, under the buffer's
  // lock, the one lock a push takes.
  void push(Held packet) {
    std::lock_guard lk(mutex_);
    forget_inherited();
    packets_.push_back(std::move(packet));
    const std::size_t max = limit();
    while (packets_.size() > max) {
      packets_.pop_front();
      ++dropped_;
    }
  }

  void push(const Packet& packet)
    requires(!kByValue)
  {
    push(std::make_shared<const Packet>(packet));
  }

  // push() for packets kept by value, returning storage to fill next: a packet a reader gave back
  // or the limit pushed out (empty when there is none). A steady stream then allocates nothing,
  // and no memory goes back and forth between the pushing and the reading thread's heaps.
  Held push_reusing(Held packet)
    requires kByValue
  {
    std::lock_guard lk(mutex_);
    forget_inherited();
    packets_.push_back(std::move(packet));
    const std::size_t max = limit();
    while (packets_.size() > max) {
      keep_spare(packets_.front());
      packets_.pop_front();
      ++dropped_;
    }
    if (spares_.empty()) return Held();
    Held next = std::move(spares_.back());
    spares_.pop_back();
    return next;
  }

  // Packets a reader took and is done with, for push_reusing() to fill again.
  void give_back(std::vector<Held>& done)
    requires kByValue
  {
    std::lock_guard lk(mutex_);
    for (Held& p : done) keep_spare(p);
  }

  // The newest min(n, held) packets, oldest first, removed from the buffer. With `clean` the older
  // ones go too (they are dropped unread).
  std::vector<Held> take(std::uint64_t n, bool clean) {
    std::vector<Held> out;
    std::deque<Held> discarded;  // released after the lock is let go
    {
      std::lock_guard lk(mutex_);
      forget_inherited();
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, packets_.size()));
      out.reserve(count);
      const auto first = packets_.end() - static_cast<std::ptrdiff_t>(count);
      std::move(first, packets_.end(), std::back_inserter(out));
      packets_.erase(first, packets_.end());
      if (clean) discarded.swap(packets_);
    }
    return out;
  }

  // Packets the limit has pushed out so far.
  std::uint64_t dropped() const {
    std::lock_guard lk(mutex_);
    return dropped_;
  }

  void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // A copy of the packets, oldest first.
  std::vector<Packet> snapshot() const {
    std::lock_guard lk(mutex_);
    std::vector<Packet> out;
    out.reserve(packets_.size());
    for (const Held& p : packets_) {
      if constexpr (kByValue)
        out.push_back(p);
      else
        out.push_back(*p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    forget_inherited();
    packets_.clear();
  }

 private:
  void keep_spare(Held& p) {
    if constexpr (kByValue)
      if (spares_.size() < kSpares) spares_.push_back(std::move(p));
  }

  // In a forked child the packets are the parent's, sharing messages with its parsers' pools
  // (whose locks the child may have inherited taken): left alone, never released here.
  void forget_inherited() {
    if (!origin_.inherited()) return;
    new std::deque<Held>(std::move(packets_));  // leaked on purpose
    packets_.clear();
    origin_ = fork::Origin();
  }

  mutable std::mutex mutex_;
  fork::Origin origin_;
  std::deque<Held> packets_;
  std::vector<Held> spares_;  // storage for push_reusing(), packets kept by value only
  std::uint64_t dropped_ = 0;
  std::atomic<std::size_t> limit_{1000};
};

SampleBuffer<AfeSamples, AfeSamples>& afe_buffer();  // AFE_BUFFER, AFE_BUFFER_LEN
SampleBuffer<uvo_proto::ImuData>& imu_buffer();    // IMU_BUFFER, IMU_BUFFER_LEN
SampleBuffer<uvo_proto::MagData>& mag_buffer();    // MAG_BUFFER, MAG_BUFFER_LEN
SampleBuffer<uvo_proto::FlexData>& flex_buffer();  // FLEX_BUFFER, FLEX_BUFFER_LEN

}  // namespace qz
