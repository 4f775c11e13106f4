#include "proto/codec/message_pool.h"

namespace qz::proto {
namespace {

// Enough for a consumer a little behind a steady stream; a backlog beyond it is freed as it drains.
constexpr std::size_t kKeep = 64;
// A message keeps what its largest decode made (list elements, sub-messages), and a sender can make
// a few wire bytes cost many times as much: a message decoded from a larger body is freed, not kept.
// The kit's sample messages are well below.
constexpr std::size_t kKeepBody = 4096;

}  // namespace

struct MessageDeleter::Pooled {
  explicit Pooled(const MessageInfo& info) : reusable(info) {}
  ReusableMessage reusable;
  std::size_t body_size = 0;  // of the last decode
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
  delete last_.load();
  for (MessageDeleter::Pooled* p : free_) delete p;
}

MessageDeleter::Pooled* MessagePool::take(const MessageInfo& info) {
  if (MessageDeleter::Pooled* p = last_.exchange(nullptr, std::memory_order_acquire)) {
    if (&p->reusable.info() == &info) return p;
    give_back(p);
  }
  std::lock_guard lock(mutex_);
  for (std::size_t i = free_.size(); i-- > 0;) {
    if (&free_[i]->reusable.info() == &info) {
      MessageDeleter::Pooled* p = free_[i];
      free_[i] = free_.back();
      free_.pop_back();
      return p;
    }
  }
  return nullptr;
}

DecodeResult<MessagePtr> MessagePool::decode(const std::shared_ptr<MessagePool>& pool, const MessageInfo& info,
                                             std::span<const std::uint8_t> body) {
  MessageDeleter::Pooled* pooled = pool->take(info);
  if (pooled == nullptr) pooled = new MessageDeleter::Pooled(info);
  pooled->home = pool;
  pooled->body_size = body.size();
  MessagePtr message(&pooled->reusable.message(), MessageDeleter{pooled});
  if (auto status = decode_into(pooled->reusable, body); !status) return std::move(status).error();
  return message;
}

std::size_t MessagePool::kept() {
  std::lock_guard lock(mutex_);
  return free_.size() + (last_.load() ? 1 : 0);
}

void MessagePool::give_back(MessageDeleter::Pooled* pooled) noexcept {
  if (pooled->body_size > kKeepBody) {
    delete pooled;
    return;
  }
  MessageDeleter::Pooled* empty = nullptr;
  if (last_.compare_exchange_strong(empty, pooled, std::memory_order_release, std::memory_order_relaxed)) return;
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
