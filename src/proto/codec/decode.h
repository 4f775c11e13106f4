// Decoding of protobuf bodies into messages of the device schemas, with errors that name the
// failing field and every carrying field outward.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/codec/expected.h"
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

using DecodeStatus = Expected<void, ProtoDecodeError>;
template <class T>
using DecodeResult = Expected<T, ProtoDecodeError>;

// Reads one whole body into `message`, field by field: scalars replace, lists append, present
// sub-messages merge. On failure the message may hold part of the body; `decode` discards it.
DecodeStatus merge(pb::Message& message, std::span<const std::uint8_t> body);

// The message that the whole byte range encodes, or why it does not decode.
template <class T>
DecodeResult<T> decode(std::span<const std::uint8_t> body) {
  T message;
  if (auto status = merge(message, body); !status) return std::move(status).error();
  return message;
}

}  // namespace qz::proto
