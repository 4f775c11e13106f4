#include "proto/codec/message_pool.h"

namespace qz::proto {
namespace {

// Enough for a consumer a little behind a steady stream; a backlog beyond it is freed as it drains.
constexpr std::size_t kKeep = 64;

}  // namespace

struct MessageDeleter::Pooled {
  explicit Pooled(const MessageInfo& info) : reusable(info) {}
  ReusableMessage reusable;
  std::shared_ptr<MessagePool> home;  // set while handed out, so the pool outlives its messages
};

void MessageDeleter::operator()(pb::Message* message) const noexcept {
  if (pooled == nullptr) {
    delete message;
    return;
  }
  // The pool may go with this last reference, after it took the message back.
  const std::shared_ptr<MessagePool> home = std::move(pooled->home);
  home->give_back(pooled);
}

MessagePool::MessagePool() { free_.reserve(kKeep); }

MessagePool::~MessagePool() {
  for (MessageDeleter::Pooled* p : free_) delete p;
}

DecodeResult<MessagePtr> MessagePool::decode(const MessageInfo& info, std::span<const std::uint8_t> body) {
  MessageDeleter::Pooled* pooled = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = free_.size(); i-- > 0;) {
      if (&free_[i]->reusable.info() == &info) {
        pooled = free_[i];
        free_[i] = free_.back();
        free_.pop_back();
        break;
      }
    }
  }
  if (pooled == nullptr) pooled = new MessageDeleter::Pooled(info);
  pooled->home = shared_from_this();
  MessagePtr message(&pooled->reusable.message(), MessageDeleter{pooled});
  if (auto status = decode_into(pooled->reusable, body); !status) return std::move(status).error();
  return message;
}

void MessagePool::give_back(MessageDeleter::Pooled* pooled) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKeep) {
      free_.push_back(pooled);
      return;
    }
  }
  delete pooled;
}

}  // namespace qz::proto
