/*
 * Writes a message as compact JSON through reflection, walking the MessageInfo tables built by the
 * schema registry. message() visits slots in declaration order. A plain field goes through
 * field(), which skips defaults and writes repeated fields as arrays. A oneof slot writes only its
 * set member, even when that member holds a default value. singular() writes one value and
 * recurses into message() for sub-messages. An enumeration value without a row stops the walk; the
 * error kept in error_ is turned into a JsonError by append_json.
 */
#include "proto/codec/json.h"

#include <fmt/format.h>

#include "proto/codec/format.h"
#include "proto/codec/reflect.h"

namespace qz::proto {
namespace {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  bool message(const pb::Message& msg, const MessageInfo& info) {
    const pb::Reflection* r = info.reflection;
    out_ += '{';
    // first_ tells key() whether a comma is needed. Resetting it here lets a nested object start
    // clean. Clearing it on exit leaves the outer object's state right, because the nested object
    // is the value of a key already written.
    first_ = true;
    for (const Slot& slot : info.slots) {
      if (slot.field != nullptr) {
        if (!field(msg, r, *slot.field)) return false;
        continue;
      }
      // This is null when no member is set; then no member matches and the slot writes nothing.
      const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(msg, slot.oneof);
      for (const FieldInfo* member : slot.members) {
        if (member->descriptor != set) continue;
        key(*member);
        if (!singular(msg, r, *member)) return false;
      }
    }
    out_ += '}';
    first_ = false;
    return true;
  }

  std::string take_error() { return std::move(error_); }

 private:
  void key(const FieldInfo& f) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += f.json_key;
  }

  bool enum_name(const FieldInfo& f, std::int32_t v) {
    const EnumRow* row = f.enumeration->find(v);
    if (row == nullptr) {
      error_ = fmt::format("Invalid variant {}", v);
      return false;
    }
    out_ += '"';
    out_.append(row->json_name);
    out_ += '"';
    return true;
  }

  std::string_view string_value(const pb::Message& msg, const pb::Reflection* r, const pb::FieldDescriptor* fd) {
    // Reflection may copy the string into scratch_ and return a reference to it, so the view lasts
    // only until the next string read.
    return r->GetStringReference(msg, fd, &scratch_);
  }

  // The value of a singular field that is to be written.
  bool singular(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    const pb::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::UInt32: append_decimal(out_, std::uint64_t{r->GetUInt32(msg, fd)}); return true;
      case Kind::Int32: append_decimal(out_, std::int64_t{r->GetInt32(msg, fd)}); return true;
      case Kind::UInt64:
        // 64-bit integers are quoted, as in the protobuf JSON mapping, because JSON readers
        // commonly hold numbers as doubles.
        out_ += '"';
        append_decimal(out_, r->GetUInt64(msg, fd));
        out_ += '"';
        return true;
      case Kind::Bool: out_ += r->GetBool(msg, fd) ? "true" : "false"; return true;
      case Kind::Float: append_float_json(out_, r->GetFloat(msg, fd)); return true;
      case Kind::Enum: return enum_name(f, r->GetEnumValue(msg, fd));
      case Kind::String: append_json_string(out_, string_value(msg, r, fd)); return true;
      case Kind::Bytes:
        out_ += '"';
        append_base64(out_, string_value(msg, r, fd));
        out_ += '"';
        return true;
      case Kind::Message: return message(r->GetMessage(msg, fd), *f.message);
    }
    return true;
  }

  bool is_default(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    const pb::FieldDescriptor* fd = f.descriptor;
    // field_at reads the value at the offset the schema probe learnt. Fields it could not locate
    // (offset -1), and strings, fall through to reflection below.
    if (f.offset >= 0) {  // read in place: most fields of a message are usually default
      switch (f.kind) {
        case Kind::UInt32: return field_at<std::uint32_t>(msg, f) == 0;
        case Kind::Int32:
        case Kind::Enum: return field_at<std::int32_t>(msg, f) == 0;
        case Kind::UInt64: return field_at<std::uint64_t>(msg, f) == 0;
        case Kind::Bool: return !field_at<bool>(msg, f);
        case Kind::Float: return field_at<float>(msg, f) == 0.0f;
        // A sub-message counts as present exactly when its pointer is set, which matches the
        // probe's check that a null pointer reads as unset.
        case Kind::Message: return field_at<const pb::Message*>(msg, f) == nullptr;
        default: break;
      }
    }
    switch (f.kind) {
      case Kind::UInt32: return r->GetUInt32(msg, fd) == 0;
      case Kind::Int32: return r->GetInt32(msg, fd) == 0;
      case Kind::UInt64: return r->GetUInt64(msg, fd) == 0;
      case Kind::Bool: return !r->GetBool(msg, fd);
      case Kind::Float: return r->GetFloat(msg, fd) == 0.0f;  // -0.0 too; NaN is written
      case Kind::Enum: return r->GetEnumValue(msg, fd) == 0;
      case Kind::String:
      case Kind::Bytes: return string_value(msg, r, fd).empty();
      case Kind::Message: return !r->HasField(msg, fd);
    }
    return true;
  }

  bool field(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    const pb::FieldDescriptor* fd = f.descriptor;
    if (!f.repeated) {
      if (is_default(msg, r, f)) return true;
      key(f);
      return singular(msg, r, f);
    }
    // When an offset is known the size is read in place: strings and bytes live in a
    // RepeatedPtrField, and the scalar kinds in a RepeatedField sized by list_size.
    const int n = f.offset >= 0 ? (f.kind == Kind::String || f.kind == Kind::Bytes
                                       ? field_at<pb::RepeatedPtrField<std::string>>(msg, f).size()
                                       : list_size(msg, f))
                                : r->FieldSize(msg, fd);
    // An empty repeated field is a default and writes no key.
    if (n == 0) return true;
    if (f.kind == Kind::Enum) {
      // Every element is looked up before the key is written.
      for (int v : repeated_values<int>(r, msg, fd)) {
        // enum_name is called here only to record the "Invalid variant N" error; nothing of this
        // field has been written yet.
        if (f.enumeration->find(v) == nullptr) return enum_name(f, v);
      }
    }
    key(f);
    out_ += '[';
    switch (f.kind) {
      case Kind::UInt32: numbers(repeated_values<std::uint32_t>(r, msg, fd), [&](std::uint32_t v) { append_decimal(out_, std::uint64_t{v}); }); break;
      case Kind::Int32: numbers(repeated_values<std::int32_t>(r, msg, fd), [&](std::int32_t v) { append_decimal(out_, std::int64_t{v}); }); break;
      case Kind::UInt64:
        numbers(repeated_values<std::uint64_t>(r, msg, fd), [&](std::uint64_t v) {
          out_ += '"';
          append_decimal(out_, v);
          out_ += '"';
        });
        break;
      case Kind::Bool: numbers(repeated_values<bool>(r, msg, fd), [&](bool v) { out_ += v ? "true" : "false"; }); break;
      case Kind::Float: numbers(repeated_values<float>(r, msg, fd), [&](float v) { append_float_json(out_, v); }); break;
      case Kind::Enum:
        // Checked above: every element names a row.
        numbers(repeated_values<int>(r, msg, fd), [&](int v) { enum_name(f, v); });
        break;
      case Kind::String: numbers(repeated_strings(r, msg, fd), [&](const std::string& v) { append_json_string(out_, v); }); break;
      case Kind::Bytes:
        numbers(repeated_strings(r, msg, fd), [&](const std::string& v) {
          out_ += '"';
          append_base64(out_, v);
          out_ += '"';
        });
        break;
      case Kind::Message:
        // Sub-messages are fetched by index, and the first failing element ends the whole text
        // with its error.
        for (int i = 0; i < n; ++i) {
          if (i != 0) out_ += ',';
          if (!message(r->GetRepeatedMessage(msg, fd, i), *f.message)) return false;
        }
        break;
    }
    out_ += ']';
    return true;
  }

  // Length of a repeated scalar field, read in place.
  static int list_size(const pb::Message& msg, const FieldInfo& f) {
    switch (f.kind) {
      case Kind::UInt32: return field_at<pb::RepeatedField<std::uint32_t>>(msg, f).size();
      case Kind::Int32:
      case Kind::Enum: return field_at<pb::RepeatedField<std::int32_t>>(msg, f).size();
      case Kind::UInt64: return field_at<pb::RepeatedField<std::uint64_t>>(msg, f).size();
      case Kind::Bool: return field_at<pb::RepeatedField<bool>>(msg, f).size();
      case Kind::Float: return field_at<pb::RepeatedField<float>>(msg, f).size();
      // String, bytes and message kinds are counted elsewhere.
      default: return 0;
    }
  }

  template <class Container, class F>
  void numbers(const Container& values, F&& write) {
    bool first = true;
    for (const auto& v : values) {
      if (!first) out_ += ',';
      first = false;
      write(v);
    }
  }

  std::string& out_;
  std::string scratch_;
  std::string error_;
  bool first_ = true;
};

}  // namespace

// The text comes out in double quotes with the debug escapes, so "Invalid variant 9" becomes the
// same words quoted.
std::string JsonError::debug_text() const {
  std::string out;
  append_message_debug_string(out, message);
  return out;
}

JsonStatus append_json(std::string& out, const pb::Message& message) {
  JsonWriter writer(out);
  // The root message's schema info is looked up by its descriptor; a message outside the device
  // schemas panics in the registry.
  if (!writer.message(message, message_info(message.GetDescriptor()))) return JsonError{writer.take_error()};
  return {};
}

JsonResult to_json(const pb::Message& message) {
  std::string out;
  // The starting capacity saves the first few reallocations for short texts.
  out.reserve(128);
  // The error is moved out of the status into the error alternative of the JsonResult.
  if (auto status = append_json(out, message); !status) return std::move(status).error();
  return out;
}

}  // namespace qz::proto
