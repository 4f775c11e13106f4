/*
 * Encodes schema messages into protobuf wire bytes in two passes over the same tables: body_size
 * computes the exact byte count, then Writer fills a buffer of that size. Both passes walk
 * info.encode_order with the same rules. A singular field is written only when written() says so,
 * an empty repeated field is left out, a packed field becomes one length-delimited run, and
 * strings and sub-messages get one key per element. Writer does no bounds checks, so body_size and
 * Writer::body must keep the same rules. Each sub-message's length is computed by body_size just
 * before its body is written.
 */
#include "proto/codec/encode.h"

#include <cstring>

#include "proto/codec/reflect.h"
#include "utils/panic.h"

namespace qz::proto {
namespace {

// A negative int32 or enum is widened to 64 bits, so -1 becomes 0xFFFFFFFFFFFFFFFF and takes a
// ten-byte varint.
std::uint64_t sign_extend(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Whether a singular field is written: its value is not the default, or it is a set oneof member.
bool written(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
  const pb::FieldDescriptor* fd = f.descriptor;
  // Oneof members and sub-messages go by presence, so a set oneof member holding 0 or "" is still
  // written. Other scalars are written only when they differ from the default.
  if (f.oneof != nullptr || f.kind == Kind::Message) return r->HasField(msg, fd);
  switch (f.kind) {
    case Kind::UInt32: return r->GetUInt32(msg, fd) != 0;
    case Kind::Int32: return r->GetInt32(msg, fd) != 0;
    case Kind::Enum: return r->GetEnumValue(msg, fd) != 0;
    case Kind::UInt64: return r->GetUInt64(msg, fd) != 0;
    case Kind::Bool: return r->GetBool(msg, fd);
    // -0.0f compares equal to 0, so it is not written.
    case Kind::Float: return !(r->GetFloat(msg, fd) == 0.0f);  // NaN is written
    case Kind::String:
    case Kind::Bytes: {
      std::string scratch;
      // The returned reference may point into scratch, so scratch must stay alive while it is
      // used.
      return !r->GetStringReference(msg, fd, &scratch).empty();
    }
    case Kind::Message: break;
  }
  return false;
}

std::size_t body_size(const pb::Message& msg, const MessageInfo& info);

// Size of the value of a singular field or of one element, without the key.
std::size_t scalar_value_size(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
  const pb::FieldDescriptor* fd = f.descriptor;
  switch (f.kind) {
    case Kind::UInt32: return varint_size(r->GetUInt32(msg, fd));
    case Kind::Int32: return varint_size(sign_extend(r->GetInt32(msg, fd)));
    case Kind::Enum: return varint_size(sign_extend(r->GetEnumValue(msg, fd)));
    case Kind::UInt64: return varint_size(r->GetUInt64(msg, fd));
    case Kind::Bool: return 1;
    case Kind::Float: return 4;
    case Kind::String:
    case Kind::Bytes: {
      std::string scratch;
      const std::size_t n = r->GetStringReference(msg, fd, &scratch).size();
      return varint_size(n) + n;
    }
    case Kind::Message: {
      const std::size_t n = body_size(r->GetMessage(msg, fd), *f.message);
      return varint_size(n) + n;
    }
  }
  return 0;
}

std::size_t packed_body_size(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
  const pb::FieldDescriptor* fd = f.descriptor;
  std::size_t n = 0;
  switch (f.kind) {
    // A float is always 4 bytes, and a bool is always one varint byte (0 or 1).
    case Kind::Float: return 4 * static_cast<std::size_t>(r->FieldSize(msg, fd));
    case Kind::Bool: return static_cast<std::size_t>(r->FieldSize(msg, fd));
    case Kind::UInt32:
      for (std::uint32_t v : repeated_values<std::uint32_t>(r, msg, fd)) n += varint_size(v);
      return n;
    case Kind::Int32:
      for (std::int32_t v : repeated_values<std::int32_t>(r, msg, fd)) n += varint_size(sign_extend(v));
      return n;
    case Kind::Enum:
      for (std::int32_t v : repeated_values<int>(r, msg, fd)) n += varint_size(sign_extend(v));
      return n;
    case Kind::UInt64:
      for (std::uint64_t v : repeated_values<std::uint64_t>(r, msg, fd)) n += varint_size(v);
      return n;
    // String, bytes and message kinds cannot form a packed run.
    default: panic("packed run of a length-delimited kind");
  }
}

std::size_t body_size(const pb::Message& msg, const MessageInfo& info) {
  const pb::Reflection* r = info.reflection;
  std::size_t total = 0;
  for (const FieldInfo* f : info.encode_order) {
    const pb::FieldDescriptor* fd = f->descriptor;
    if (!f->repeated) {
      // key_size is the byte length of the field's precomputed key varint.
      if (written(msg, r, *f)) total += f->key_size + scalar_value_size(msg, r, *f);
      continue;
    }
    const int count = r->FieldSize(msg, fd);
    if (count == 0) continue;
    if (f->packed) {
      const std::size_t n = packed_body_size(msg, r, *f);
      // A packed field is one key, then the run length, then the run itself.
      total += f->key_size + varint_size(n) + n;
    } else if (f->kind == Kind::Message) {
      for (int i = 0; i < count; ++i) {
        const std::size_t n = body_size(r->GetRepeatedMessage(msg, fd, i), *f->message);
        total += f->key_size + varint_size(n) + n;
      }
    } else {
      // Each string gets its own key and length prefix.
      for (const std::string& s : repeated_strings(r, msg, fd)) total += f->key_size + varint_size(s.size()) + s.size();
    }
  }
  return total;
}

class Writer {
 public:
  explicit Writer(std::uint8_t* out) : p_(out) {}

  // Emits 7 bits per byte, low bits first, with the high bit marking that more bytes follow: 300
  // gives 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(v);
  }
  void fixed32(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // The bytes are written little-endian whatever the host order.
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  void bytes(const std::string& s) {
    varint(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  void body(const pb::Message& msg, const MessageInfo& info) {
    const pb::Reflection* r = info.reflection;
    for (const FieldInfo* f : info.encode_order) {
      const pb::FieldDescriptor* fd = f->descriptor;
      if (!f->repeated) {
        if (!written(msg, r, *f)) continue;
        varint(f->key);
        scalar(msg, r, *f);
        continue;
      }
      const int count = r->FieldSize(msg, fd);
      if (count == 0) continue;
      if (f->packed) {
        varint(f->key);
        // The run length is computed by the same function body_size used to size it, so the two
        // agree.
        varint(packed_body_size(msg, r, *f));
        packed(msg, r, *f);
      } else if (f->kind == Kind::Message) {
        for (int i = 0; i < count; ++i) {
          const pb::Message& sub = r->GetRepeatedMessage(msg, fd, i);
          varint(f->key);
          // Each element's length is computed before its body is written, so that the length
          // prefix comes first.
          varint(body_size(sub, *f->message));
          body(sub, *f->message);
        }
      } else {
        for (const std::string& s : repeated_strings(r, msg, fd)) {
          varint(f->key);
          bytes(s);
        }
      }
    }
  }

 private:
  void scalar(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    const pb::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::UInt32: varint(r->GetUInt32(msg, fd)); break;
      case Kind::Int32: varint(sign_extend(r->GetInt32(msg, fd))); break;
      case Kind::Enum: varint(sign_extend(r->GetEnumValue(msg, fd))); break;
      case Kind::UInt64: varint(r->GetUInt64(msg, fd)); break;
      case Kind::Bool: varint(r->GetBool(msg, fd) ? 1 : 0); break;
      case Kind::Float: fixed32(r->GetFloat(msg, fd)); break;
      case Kind::String:
      case Kind::Bytes: {
        std::string scratch;
        bytes(r->GetStringReference(msg, fd, &scratch));
        break;
      }
      case Kind::Message: {
        const pb::Message& sub = r->GetMessage(msg, fd);
        varint(body_size(sub, *f.message));
        body(sub, *f.message);
        break;
      }
    }
  }

  void packed(const pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    const pb::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::Float:
        for (float v : repeated_values<float>(r, msg, fd)) fixed32(v);
        break;
      case Kind::Bool:
        for (bool v : repeated_values<bool>(r, msg, fd)) varint(v ? 1 : 0);
        break;
      case Kind::UInt32:
        for (std::uint32_t v : repeated_values<std::uint32_t>(r, msg, fd)) varint(v);
        break;
      case Kind::Int32:
        for (std::int32_t v : repeated_values<std::int32_t>(r, msg, fd)) varint(sign_extend(v));
        break;
      case Kind::Enum:
        for (std::int32_t v : repeated_values<int>(r, msg, fd)) varint(sign_extend(v));
        break;
      case Kind::UInt64:
        for (std::uint64_t v : repeated_values<std::uint64_t>(r, msg, fd)) varint(v);
        break;
      default: break;
    }
  }

  std::uint8_t* p_;
};

}  // namespace

std::size_t encoded_size(const pb::Message& message) {
  return body_size(message, message_info(message.GetDescriptor()));
}

void encode_to(const pb::Message& message, std::span<std::uint8_t> out) {
  const MessageInfo& info = message_info(message.GetDescriptor());
  // The buffer must be exactly the encoded size: a larger buffer panics too.
  if (out.size() != body_size(message, info)) panic("encode_to: buffer is not the encoded size");
  Writer(out.data()).body(message, info);
}

std::vector<std::uint8_t> encode(const pb::Message& message) {
  const MessageInfo& info = message_info(message.GetDescriptor());
  // The vector is zero-filled at the exact size, and Writer then overwrites every byte.
  std::vector<std::uint8_t> out(body_size(message, info));
  Writer(out.data()).body(message, info);
  return out;
}

}  // namespace qz::proto
