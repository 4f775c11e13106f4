// Encoding of messages of the device schemas in the protobuf wire format: fields in ascending
// number order, defaults left out (a float equal to 0.0, so -0.0 too), int32 and enumerations
// sign-extended, repeated numbers packed, a present sub-message written even when empty.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/codec/schema.h"

namespace qz::proto {

// The exact length of the encoded body.
std::size_t encoded_size(const pb::Message& message);
// Writes the body into `out`, which must be exactly encoded_size(message) bytes long.
void encode_to(const pb::Message& message, std::span<std::uint8_t> out);
// The encoded body, allocated once at its exact size.
std::vector<std::uint8_t> encode(const pb::Message& message);

}  // namespace qz::proto
