// Debug text of messages of the device schemas: every field in declaration order, defaults
// included, enumerations by their debug names; never fails.
#pragma once

#include <string>

#include "proto/codec/schema.h"

namespace qz::proto {

struct DebugStyle {
  enum class Hex : unsigned char { None, Lower, Upper };
  // Multi-line form: each field on its own line, indented four spaces and followed by a comma.
  bool pretty = false;
  // Integers (and unnamed enumeration values) as their bit pattern in hexadecimal.
  Hex hex = Hex::None;
};

// `Name { field: value, ... }`
std::string debug_text(const pb::Message& message, DebugStyle style = {});
void append_debug_text(std::string& out, const pb::Message& message, DebugStyle style = {}, int indent = 0);

}  // namespace qz::proto
