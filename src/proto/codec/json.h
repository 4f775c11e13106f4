// JSON text of messages of the device schemas: one compact object, keys in declaration order,
// defaults left out, enumerations by their value names. An enumeration value that names no row
// fails the whole text with "Invalid variant N".
#pragma once

#include <string>

#include "utils/result.h"
#include "proto/codec/schema.h"

namespace qz::proto {

struct JsonError {
  std::string message;  // "Invalid variant 9"

  // The message as a quoted string.
  std::string debug_text() const;
  bool operator==(const JsonError&) const = default;
};

using JsonStatus = Result<void, JsonError>;
using JsonResult = Result<std::string, JsonError>;

// Appends the object to `out`. On failure the bytes appended so far stay; callers discard them.
JsonStatus append_json(std::string& out, const pb::Message& message);
JsonResult to_json(const pb::Message& message);

}  // namespace qz::proto
