#include "proto/codec/decode.h"

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "proto/codec/format.h"
#include "proto/codec/reflect.h"
#include "proto/codec/utf8.h"

namespace qz::proto {
namespace {

constexpr int kTopLevelBudget = 100;

class Decoder {
 public:
  Decoder(const std::uint8_t* begin, const std::uint8_t* end) : pos_(begin), end_(end) {}

  bool merge_body(pb::Message& msg, const MessageInfo& info, const std::uint8_t* body_end, int budget) {
    while (pos_ < body_end) {
      std::uint64_t number;
      WireType wire;
      if (!read_key(number, wire)) return false;
      const FieldInfo* field = info.field(number);
      if (field == nullptr) {
        if (!skip(wire, number, budget)) return false;
        continue;
      }
      if (!merge_field(msg, info, *field, wire, budget)) {
        stack_.emplace_back(info.name, field->error_name);
        return false;
      }
    }
    if (pos_ > body_end) return fail("delimited length exceeded");
    return true;
  }

  ProtoDecodeError take_error() { return ProtoDecodeError{std::move(description_), std::move(stack_)}; }

 private:
  bool fail(std::string text) {
    description_ = std::move(text);
    return false;
  }

  bool read_varint(std::uint64_t& out) {
    const std::uint8_t* p = pos_;
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end_) return fail("invalid varint");
      const std::uint8_t byte = *p++;
      if (i == 9 && byte > 1) return fail("invalid varint");
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        pos_ = p;
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool read_key(std::uint64_t& number, WireType& wire) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    if (key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", key));
    const auto type = static_cast<unsigned>(key & 7);
    if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
    if (key < 8) return fail("invalid tag value: 0");
    number = key >> 3;
    wire = static_cast<WireType>(type);
    return true;
  }

  bool take(std::size_t n, const std::uint8_t*& data) {
    if (static_cast<std::size_t>(end_ - pos_) < n) return fail("buffer underflow");
    data = pos_;
    pos_ += n;
    return true;
  }

  bool read_length(const std::uint8_t*& data, std::size_t& len) {
    std::uint64_t n;
    if (!read_varint(n)) return false;
    if (n > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
    len = static_cast<std::size_t>(n);
    data = pos_;
    pos_ += len;
    return true;
  }

  bool read_float(float& out) {
    const std::uint8_t* data;
    if (!take(4, data)) return false;
    std::uint32_t bits = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                         std::uint32_t{data[3]} << 24;
    std::memcpy(&out, &bits, 4);
    return true;
  }

  bool skip(WireType wire, std::uint64_t number, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    const std::uint8_t* data;
    std::size_t len;
    std::uint64_t ignored;
    switch (wire) {
      case WireType::Varint: return read_varint(ignored);
      case WireType::SixtyFourBit: return take(8, data);
      case WireType::LengthDelimited: return read_length(data, len);
      case WireType::ThirtyTwoBit: return take(4, data);
      case WireType::EndGroup: return fail("unexpected end group tag");
      case WireType::StartGroup:
        for (;;) {
          std::uint64_t inner_number;
          WireType inner;
          if (!read_key(inner_number, inner)) return false;
          if (inner == WireType::EndGroup) {
            if (inner_number != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner, inner_number, budget - 1)) return false;
        }
    }
    return fail("invalid wire type value");
  }

  bool wrong_wire(WireType got, WireType expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
  }

  bool merge_field(pb::Message& msg, const MessageInfo& info, const FieldInfo& f, WireType wire, int budget) {
    const pb::Reflection* r = info.reflection;
    const pb::FieldDescriptor* fd = f.descriptor;
    if (f.repeated && f.wire != WireType::LengthDelimited && wire == WireType::LengthDelimited) {
      return merge_packed(msg, r, f);
    }
    if (wire != f.wire) return wrong_wire(wire, f.wire);
    switch (f.kind) {
      case Kind::UInt32:
      case Kind::Int32:
      case Kind::Enum:
      case Kind::UInt64:
      case Kind::Bool: {
        std::uint64_t v;
        if (!read_varint(v)) return false;
        add_varint(msg, r, f, v);
        return true;
      }
      case Kind::Float: {
        float v;
        if (!read_float(v)) return false;
        if (f.repeated) {
          r->AddFloat(&msg, fd, v);
        } else {
          r->SetFloat(&msg, fd, v);
        }
        return true;
      }
      case Kind::String:
      case Kind::Bytes: {
        const std::uint8_t* data;
        std::size_t len;
        if (!read_length(data, len)) return false;
        if (f.kind == Kind::String && !valid_utf8(data, len)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        const char* chars = reinterpret_cast<const char*>(data);
        if (f.repeated) {
          // Repeated byte strings arrive back to back (one per sample channel): look the list up once.
          if (strings_field_ != fd || strings_owner_ != &msg) {
            strings_ = mutable_strings(r, msg, fd);
            strings_field_ = fd;
            strings_owner_ = &msg;
          }
          strings_->Add()->assign(chars, len);
        } else {
          r->SetString(&msg, fd, std::string(chars, len));
        }
        return true;
      }
      case Kind::Message: {
        std::uint64_t n;
        if (!read_varint(n)) return false;
        if (n > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
        if (budget == 0) return fail("recursion limit reached");
        pb::Message* sub = f.repeated ? r->AddMessage(&msg, fd) : r->MutableMessage(&msg, fd);
        return merge_body(*sub, *f.message, pos_ + n, budget - 1);
      }
    }
    return true;
  }

  static void add_varint(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f, std::uint64_t v) {
    const pb::FieldDescriptor* fd = f.descriptor;
    const auto u32 = static_cast<std::uint32_t>(v);
    const auto i32 = static_cast<std::int32_t>(u32);
    switch (f.kind) {
      case Kind::UInt32: f.repeated ? r->AddUInt32(&msg, fd, u32) : r->SetUInt32(&msg, fd, u32); break;
      case Kind::Int32: f.repeated ? r->AddInt32(&msg, fd, i32) : r->SetInt32(&msg, fd, i32); break;
      case Kind::Enum: f.repeated ? r->AddEnumValue(&msg, fd, i32) : r->SetEnumValue(&msg, fd, i32); break;
      case Kind::UInt64: f.repeated ? r->AddUInt64(&msg, fd, v) : r->SetUInt64(&msg, fd, v); break;
      case Kind::Bool: f.repeated ? r->AddBool(&msg, fd, v != 0) : r->SetBool(&msg, fd, v != 0); break;
      default: break;
    }
  }

  bool merge_packed(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    std::uint64_t n;
    if (!read_varint(n)) return false;
    if (n > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
    const std::uint8_t* run_end = pos_ + n;
    switch (f.kind) {
      case Kind::Float: return packed_floats(*mutable_values<float>(r, msg, f.descriptor), run_end);
      case Kind::UInt32: return packed_varints(*mutable_values<std::uint32_t>(r, msg, f.descriptor), run_end);
      case Kind::Int32: return packed_varints(*mutable_values<std::int32_t>(r, msg, f.descriptor), run_end);
      case Kind::Enum: return packed_varints(*mutable_values<int>(r, msg, f.descriptor), run_end);
      case Kind::UInt64: return packed_varints(*mutable_values<std::uint64_t>(r, msg, f.descriptor), run_end);
      case Kind::Bool: return packed_varints(*mutable_values<bool>(r, msg, f.descriptor), run_end);
      default: return fail("invalid wire type value");
    }
  }

  bool packed_floats(pb::RepeatedField<float>& out, const std::uint8_t* run_end) {
    // Whole floats inside the run, in one step; a float cut by the run's end is then read alone
    // and fails as the rules say (buffer underflow past the payload, else the length check).
    const auto whole = static_cast<int>((run_end - pos_) / 4);
    if (whole > 0) {
      const int old = out.size();
      out.Resize(old + whole, 0.0f);
      for (int i = 0; i < whole; ++i) {
        const std::uint8_t* b = pos_ + 4 * i;
        const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                   std::uint32_t{b[3]} << 24;
        std::memcpy(out.mutable_data() + old + i, &bits, 4);
      }
      pos_ += 4 * whole;
    }
    while (pos_ < run_end) {
      float v;
      if (!read_float(v)) return false;
      out.Add(v);
    }
    if (pos_ > run_end) return fail("delimited length exceeded");
    return true;
  }

  template <class T>
  bool packed_varints(pb::RepeatedField<T>& out, const std::uint8_t* run_end) {
    while (pos_ < run_end) {
      std::uint64_t v;
      if (!read_varint(v)) return false;
      if constexpr (std::is_same_v<T, bool>) {
        out.Add(v != 0);
      } else {
        out.Add(static_cast<T>(v));  // 32-bit kinds keep the low 32 bits
      }
    }
    if (pos_ > run_end) return fail("delimited length exceeded");
    return true;
  }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  pb::RepeatedPtrField<std::string>* strings_ = nullptr;
  const pb::FieldDescriptor* strings_field_ = nullptr;
  const pb::Message* strings_owner_ = nullptr;
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

}  // namespace

std::string ProtoDecodeError::debug_text() const {
  std::string out = "ProtoDecodeError { description: ";
  append_debug_string(out, description);
  out += ", stack: [";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    out += i != 0 ? ", (" : "(";
    append_debug_string(out, stack[i].first);
    out += ", ";
    append_debug_string(out, stack[i].second);
    out += ')';
  }
  out += "] }";
  return out;
}

DecodeStatus merge(pb::Message& message, std::span<const std::uint8_t> body) {
  const MessageInfo& info = message_info(message.GetDescriptor());
  Decoder decoder(body.data(), body.data() + body.size());
  if (!decoder.merge_body(message, info, body.data() + body.size(), kTopLevelBudget)) return decoder.take_error();
  return {};
}

}  // namespace qz::proto
