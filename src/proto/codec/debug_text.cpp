/*
 * Renders any message of the device schemas as debug text by walking its MessageInfo slots through
 * reflection, appending into a string the caller owns. DebugWriter::message writes the type name
 * and then each slot in declaration order, sending plain fields to field and oneof slots to oneof;
 * these in turn call singular, list and wrapped, and every one of them follows the same
 * DebugStyle. The pretty layout passes an indent depth down through every call and pads four
 * spaces per level, while the compact layout never pads. append_debug_text and debug_text are the
 * public entry points, and neither returns an error.
 */
#include "proto/codec/debug_text.h"

#include <charconv>

#include "proto/codec/format.h"
#include "proto/codec/reflect.h"

namespace qz::proto {
namespace {

class DebugWriter {
 public:
  DebugWriter(std::string& out, DebugStyle style) : out_(out), style_(style) {}

  void message(const pb::Message& msg, const MessageInfo& info, int indent) {
    out_.append(info.name);
    // A message type with no slots prints only its name, with no braces.
    if (info.slots.empty()) return;
    out_ += style_.pretty ? " {\n" : " { ";
    bool first = true;
    for (const Slot& slot : info.slots) {
      // In compact form a separator goes before every slot but the first. In pretty form each slot
      // ends with ",\n" instead, so the last field also carries a trailing comma.
      if (!style_.pretty && !first) out_ += ", ";
      first = false;
      if (style_.pretty) pad(indent + 1);
      if (slot.field != nullptr) {
        out_.append(slot.field->name);
        out_ += ": ";
        field(msg, info, *slot.field, indent + 1);
      } else {
        out_.append(slot.oneof->name());
        out_ += ": ";
        oneof(msg, info, slot, indent + 1);
      }
      if (style_.pretty) out_ += ",\n";
    }
    if (style_.pretty) {
      pad(indent);
      out_ += '}';
    } else {
      out_ += " }";
    }
  }

 private:
  // Four spaces per level: indent 2 appends eight spaces.
  void pad(int indent) { out_.append(static_cast<std::size_t>(indent) * 4, ' '); }

  // "Name(" value ")" in either layout.
  template <class F>
  void wrapped(std::string_view name, int indent, F&& inner) {
    out_.append(name);
    out_ += '(';
    // In pretty form the inner value sits on its own line one level deeper and is followed by a
    // comma, and the closing parenthesis returns to the caller's level. At indent 0 this gives
    // "Some(\n    X,\n)".
    if (style_.pretty) {
      out_ += '\n';
      pad(indent + 1);
      inner(indent + 1);
      out_ += ",\n";
      pad(indent);
    } else {
      inner(indent);
    }
    out_ += ')';
  }

  // bits is the value's bit pattern and value its signed reading. Decimal output uses value for
  // signed kinds and bits for the others, while hex output always uses bits, so i32(-1) prints as
  // ffffffff because it widens through uint32. No prefix is added to hex output.
  void integer(std::uint64_t bits, std::int64_t value, bool is_signed) {
    if (style_.hex == DebugStyle::Hex::None) {
      if (is_signed) {
        append_decimal(out_, value);
      } else {
        append_decimal(out_, bits);
      }
      return;
    }
    // A 64-bit value needs at most 16 hex digits, so to_chars always fits in these 20 bytes.
    char buf[20];
    auto res = std::to_chars(buf, buf + sizeof buf, bits, 16);
    if (style_.hex == DebugStyle::Hex::Upper) {
      for (char* p = buf; p < res.ptr; ++p) {
        // to_chars emits lowercase digits, and only a to f are at or above 'a', so only those
        // letters are shifted to uppercase.
        if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
      }
    }
    out_.append(buf, res.ptr);
  }
  void u32(std::uint32_t v) { integer(v, v, false); }
  void i32(std::int32_t v) { integer(static_cast<std::uint32_t>(v), v, true); }
  void u64(std::uint64_t v) { integer(v, 0, false); }

  void enum_value(const FieldInfo& f, std::int32_t v) {
    // A value with no row falls back to its number, which then follows the hex style.
    if (const EnumRow* row = f.enumeration->find(v)) {
      out_.append(row->debug_name);
    } else {
      i32(v);
    }
  }

  void bytes(std::string_view b, int indent) {
    // Bytes print as a list of unsigned numbers, one per byte: two bytes 1 and 255 give "[1, 255]"
    // in compact decimal form.
    list(b.size(), indent, [&](std::size_t i, int) { u32(static_cast<unsigned char>(b[i])); });
  }

  template <class F>
  void list(std::size_t n, int indent, F&& element) {
    // An empty list prints "[]" in both layouts, with no newline or padding.
    if (n == 0) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    if (style_.pretty) out_ += '\n';
    for (std::size_t i = 0; i < n; ++i) {
      if (style_.pretty) {
        pad(indent + 1);
        element(i, indent + 1);
        out_ += ",\n";
      } else {
        if (i != 0) out_ += ", ";
        element(i, indent);
      }
    }
    if (style_.pretty) pad(indent);
    out_ += ']';
  }

  void singular(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f, int indent) {
    const pb::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::UInt32: u32(r->GetUInt32(msg, fd)); break;
      case Kind::Int32: i32(r->GetInt32(msg, fd)); break;
      case Kind::UInt64: u64(r->GetUInt64(msg, fd)); break;
      case Kind::Bool: out_ += r->GetBool(msg, fd) ? "true" : "false"; break;
      case Kind::Float: append_float_debug(out_, r->GetFloat(msg, fd)); break;
      case Kind::Enum: enum_value(f, r->GetEnumValue(msg, fd)); break;
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        // The returned reference may point into scratch, so scratch must stay alive for as long as
        // s is used inside this block.
        const std::string& s = r->GetStringReference(msg, fd, &scratch);
        if (f.kind == Kind::String) {
          append_message_debug_string(out_, s);
        } else {
          bytes(s, indent);
        }
        break;
      }
      case Kind::Message: message(r->GetMessage(msg, fd), *f.message, indent); break;
    }
  }

  void field(const pb::Message& msg, const MessageInfo& info, const FieldInfo& f, int indent) {
    const pb::Reflection* r = info.reflection;
    const pb::FieldDescriptor* fd = f.descriptor;
    if (!f.repeated) {
      // An unset singular sub-message prints None and a set one prints Some(...). Scalars always
      // print their value, defaults included.
      if (f.kind == Kind::Message && !r->HasField(msg, fd)) {
        out_ += "None";
      } else if (f.kind == Kind::Message) {
        wrapped("Some", indent, [&](int inner) { singular(msg, r, f, inner); });
      } else {
        singular(msg, r, f, indent);
      }
      return;
    }
    // A repeated field prints every element inside a list, and each element is handed the list's
    // inner indent.
    const auto n = static_cast<std::size_t>(r->FieldSize(msg, fd));
    list(n, indent, [&](std::size_t i, int inner) {
      const int index = static_cast<int>(i);
      switch (f.kind) {
        case Kind::UInt32: u32(r->GetRepeatedUInt32(msg, fd, index)); break;
        case Kind::Int32: i32(r->GetRepeatedInt32(msg, fd, index)); break;
        case Kind::UInt64: u64(r->GetRepeatedUInt64(msg, fd, index)); break;
        case Kind::Bool: out_ += r->GetRepeatedBool(msg, fd, index) ? "true" : "false"; break;
        case Kind::Float: append_float_debug(out_, r->GetRepeatedFloat(msg, fd, index)); break;
        case Kind::Enum: enum_value(f, r->GetRepeatedEnumValue(msg, fd, index)); break;
        case Kind::String: append_message_debug_string(out_, repeated_strings(r, msg, fd).Get(index)); break;
        case Kind::Bytes: bytes(repeated_strings(r, msg, fd).Get(index), inner); break;
        case Kind::Message: message(r->GetRepeatedMessage(msg, fd, index), *f.message, inner); break;
      }
    });
  }

  void oneof(const pb::Message& msg, const MessageInfo& info, const Slot& slot, int indent) {
    const pb::Reflection* r = info.reflection;
    // This gives the descriptor of the member that is currently set, or null when none is. It is
    // matched against slot.members to find that member's FieldInfo.
    const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(msg, slot.oneof);
    const FieldInfo* member = nullptr;
    for (const FieldInfo* f : slot.members) {
      if (f->descriptor == set) member = f;
    }
    // Also reached when the set member is not among the slot's members.
    if (member == nullptr) {
      out_ += "None";
      return;
    }
    wrapped("Some", indent, [&](int inner) {
      // A set member prints as Some(member_name(value)), so in pretty form each of the two
      // wrappers adds one indent level.
      wrapped(member->member_name, inner, [&](int value_indent) { singular(msg, r, *member, value_indent); });
    });
  }

  std::string& out_;
  DebugStyle style_;
};

}  // namespace

// indent is the starting level for the pretty layout. The compact layout ignores it.
void append_debug_text(std::string& out, const pb::Message& message, DebugStyle style, int indent) {
  DebugWriter(out, style).message(message, message_info(message.GetDescriptor()), indent);
}

std::string debug_text(const pb::Message& message, DebugStyle style) {
  std::string out;
  append_debug_text(out, message, style);
  return out;
}

}  // namespace qz::proto
