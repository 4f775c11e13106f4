// Decoded messages that come back for reuse. A stream decoder takes its messages from a pool and
// hands them on; wherever the last holder drops one (any thread), it returns to the pool and the
// next payload of its type decodes into it without allocating.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "proto/codec/decode.h"
#include "utils/mutex.h"

namespace qz::proto {

class MessagePool;

// Deletes a plain message; returns a pooled one to its pool.
struct MessageDeleter {
  struct Pooled;
  Pooled* pooled = nullptr;
  void operator()(pb::Message* message) const noexcept;
};

using MessagePtr = std::unique_ptr<pb::Message, MessageDeleter>;

class MessagePool {
 public:
  static std::shared_ptr<MessagePool> create() { return std::shared_ptr<MessagePool>(new MessagePool()); }
  ~MessagePool();

  // The body decoded as a message of the type, in a reused message of `pool` when one is free.
  // The message keeps the pool alive.
  static DecodeResult<MessagePtr> decode(const std::shared_ptr<MessagePool>& pool, const MessageInfo& info,
                                         std::span<const std::uint8_t> body);

  // Messages waiting to be reused.
  std::size_t kept();

 private:
  friend struct MessageDeleter;
  MessagePool();
  MessageDeleter::Pooled* take(const MessageInfo& info);
  void give_back(MessageDeleter::Pooled* pooled) noexcept;

  // The message returned last, taken back without the lock: a steady stream circulates one or two.
  std::atomic<MessageDeleter::Pooled*> last_{nullptr};
  Mutex mutex_;
  std::vector<MessageDeleter::Pooled*> free_;  // owned
};

}  // namespace qz::proto
