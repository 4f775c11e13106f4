// The kit's process-wide sample buffers: the newest packets of each kind, at most `limit` of
// them (1000 until changed). The message-stream task fills them with the packets of the decoded
// messages themselves, shared, not copied: a packet keeps its message alive until it is read or
// pushed out, and the message then goes back to its parser's pool for reuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "generated/uvo_proto.pb.h"
#include "utils/fork.h"

namespace qz {

template <class Packet>
class SampleBuffer {
 public:
  using Held = std::shared_ptr<const Packet>;

  SampleBuffer() {
    // Buffer before limit: the order push takes them in.
    fork::hold_across(mutex_);
    fork::hold_across(limit_mutex_);
  }

  // Appends the packet as the newest, then drops the oldest until at most the limit remain
  // (a limit of 0 leaves the buffer empty). The limit is read at every push, under the buffer's
  // lock: lock order buffer, then limit.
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

  void push(const Packet& packet) { push(std::make_shared<const Packet>(packet)); }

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

  void set_limit(std::size_t limit) {
    std::lock_guard lk(limit_mutex_);
    limit_ = limit;
  }
  std::size_t limit() const {
    std::lock_guard lk(limit_mutex_);
    return limit_;
  }

  // A copy of the packets, oldest first.
  std::vector<Packet> snapshot() const {
    std::lock_guard lk(mutex_);
    std::vector<Packet> out;
    out.reserve(packets_.size());
    for (const Held& p : packets_) out.push_back(*p);
    return out;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    forget_inherited();
    packets_.clear();
  }

 private:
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
  std::uint64_t dropped_ = 0;
  mutable std::mutex limit_mutex_;
  std::size_t limit_ = 1000;
};

SampleBuffer<uvo_proto::AfeData>& afe_buffer();    // AFE_BUFFER, AFE_BUFFER_LEN
SampleBuffer<uvo_proto::ImuData>& imu_buffer();    // IMU_BUFFER, IMU_BUFFER_LEN
SampleBuffer<uvo_proto::MagData>& mag_buffer();    // MAG_BUFFER, MAG_BUFFER_LEN
SampleBuffer<uvo_proto::FlexData>& flex_buffer();  // FLEX_BUFFER, FLEX_BUFFER_LEN

}  // namespace qz
