// Decoded messages that come back for reuse. A stream decoder takes its messages from a pool and
// hands them on; wherever the last holder drops one (any thread), it returns to the pool and the
// next payload of its type decodes into it without allocating.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "proto/codec/decode.h"

namespace qz::proto {

class MessagePool;

// Deletes a plain message; returns a pooled one to its pool.
struct MessageDeleter {
  struct Pooled;
  Pooled* pooled = nullptr;
  void operator()(pb::Message* message) const noexcept;
};

using MessagePtr = std::unique_ptr<pb::Message, MessageDeleter>;

class MessagePool : public std::enable_shared_from_this<MessagePool> {
 public:
  static std::shared_ptr<MessagePool> create() { return std::shared_ptr<MessagePool>(new MessagePool()); }
  ~MessagePool();

  // The body decoded as a message of the type, in a reused message when one is free.
  DecodeResult<MessagePtr> decode(const MessageInfo& info, std::span<const std::uint8_t> body);

 private:
  friend struct MessageDeleter;
  MessagePool();
  void give_back(MessageDeleter::Pooled* pooled) noexcept;

  std::mutex mutex_;
  std::vector<MessageDeleter::Pooled*> free_;  // owned
};

}  // namespace qz::proto
