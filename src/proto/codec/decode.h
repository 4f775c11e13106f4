// Decoding of protobuf bodies into messages of the device schemas, with errors that name the
// failing field and every carrying field outward.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"
#include "proto/codec/schema.h"

namespace qz::proto {

// A failed decode: what went wrong and the (message type name, field name) pairs from the failing
// field outward. The names live as long as the program.
struct ProtoDecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // ProtoDecodeError { description: "...", stack: [("MtrOtaResp", "cmd_code"), ...] }
  std::string debug_text() const;
  bool operator==(const ProtoDecodeError&) const = default;
};

using DecodeStatus = Result<void, ProtoDecodeError>;
template <class T>
using DecodeResult = Result<T, ProtoDecodeError>;

// Reads one whole body into `message`, field by field: scalars replace, lists append, present
// sub-messages merge. On failure the message may hold part of the body; `decode` discards it.
DecodeStatus merge(pb::Message& message, std::span<const std::uint8_t> body);
// The same with the tables of the message's type already at hand.
DecodeStatus merge(pb::Message& message, const MessageInfo& info, std::span<const std::uint8_t> body);

// A message decoded into again and again. What one decode made present is kept for the next,
// cleared: sub-messages stay allocated as spares, set strings and lists keep their buffers. A
// stream of similar payloads then decodes without allocating, and each decode_into still gives
// exactly what decode gives.
class ReusableMessage {
 public:
  explicit ReusableMessage(const MessageInfo& info);
  ~ReusableMessage();
  ReusableMessage(const ReusableMessage&) = delete;
  ReusableMessage& operator=(const ReusableMessage&) = delete;

  const MessageInfo& info() const noexcept { return *info_; }
  pb::Message& message() noexcept { return *message_; }
  const pb::Message& message() const noexcept { return *message_; }

  // Back to the all-default message, keeping the storage.
  void reset();

  // For the decoder: the sub-message of the singular field `f` of `parent` to merge into, made
  // present from a spare when there is one.
  pb::Message* attach(pb::Message& parent, const pb::Reflection* r, const FieldInfo& f);
  // For the decoder: an occurrence of a oneof member; replacing another member frees a subtree.
  void note_oneof(const pb::Message& parent, const pb::Reflection* r, const FieldInfo& f);

 private:
  struct Attached {
    pb::Message* parent;
    const pb::Reflection* reflection;
    const FieldInfo* field;
  };
  struct Spare {
    const FieldInfo* field;
    pb::Message* message;  // owned
  };

  const MessageInfo* info_;
  std::unique_ptr<pb::Message> message_;
  std::vector<Attached> attached_;  // in attach order, parents before their children
  std::vector<Spare> spares_;
  bool replaced_ = false;  // a oneof member was replaced: `attached_` may name freed messages
};

// Resets `target` and decodes the whole byte range into it. On failure the message holds part of
// the body until the next reset.
DecodeStatus decode_into(ReusableMessage& target, std::span<const std::uint8_t> body);

// The message that the whole byte range encodes, or why it does not decode.
template <class T>
DecodeResult<T> decode(std::span<const std::uint8_t> body) {
  static const MessageInfo& info = message_info(T::descriptor());
  T message;
  if (auto status = merge(message, info, body); !status) return std::move(status).error();
  return message;
}

}  // namespace qz::proto
