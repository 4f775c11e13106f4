/*
 * Decodes protobuf wire bytes into schema messages, driven by MessageInfo tables instead of
 * generated parsers. Decoder keeps one cursor over the whole buffer. merge_body loops over keys up
 * to a body end, skips unknown fields and hands known ones to merge_field, which writes either
 * straight at the field's learnt offset or through reflection. Sub-messages recurse with a budget
 * that shrinks by one per level. On failure description_ holds the error text, and each merge_body
 * level that was reading a known field adds its (message, field) pair as it returns, so the stack
 * runs from the innermost field outward. ReusableMessage keeps sub-messages between decodes as
 * spares; decode_into resets it and passes it to the Decoder, which asks it to attach sub-messages
 * and to note oneof members.
 */
#include "proto/codec/decode.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/arenastring.h>

#include "proto/codec/format.h"
#include "proto/codec/reflect.h"
#include "utils/utf8.h"

namespace qz::proto {
namespace {

// Nesting depth allowed below a top-level body. Each sub-message level and each nested group level
// costs one.
constexpr int kTopLevelBudget = 100;

class Decoder {
 public:
  Decoder(const std::uint8_t* begin, const std::uint8_t* end, ReusableMessage* reuse = nullptr)
      : pos_(begin), end_(end), reuse_(reuse) {}

  bool merge_body(pb::Message& msg, const MessageInfo& info, const std::uint8_t* body_end, int budget) {
    while (pos_ < body_end) {
      std::uint64_t number;
      WireType wire;
      // Keys of the schemas' fields fit one byte; a valid one-byte key needs none of the checks.
      if (const std::uint8_t b = *pos_; b < 0x80 && b >= 8 && (b & 7) <= 5) {
        ++pos_;
        number = b >> 3;
        wire = static_cast<WireType>(b & 7);
      } else if (!read_key(number, wire)) {
        return false;
      }
      const FieldInfo* field = info.field(number);
      // Unknown field numbers are skipped. A failure while skipping adds no stack pair at this
      // level.
      if (field == nullptr) {
        if (!skip(wire, number, budget)) return false;
        continue;
      }
      if (!merge_field(msg, info, *field, wire, body_end, budget)) {
        // This is pushed after the inner failure has returned, so deeper pairs are already on the
        // stack and the list reads from the innermost field outward.
        stack_.emplace_back(info.name, field->error_name);
        return false;
      }
    }
    // A field can run past the end of its enclosing body, because lengths are only checked against
    // the whole buffer. For example, a 3-byte sub-message whose last field takes 5 bytes leaves
    // pos_ past body_end, and the error is reported here.
    if (pos_ > body_end) return fail("delimited length exceeded");
    return true;
  }

  // This moves the error out, so it is meant to be called once, after merge_body has failed.
  ProtoDecodeError take_error() { return ProtoDecodeError{std::move(description_), std::move(stack_)}; }

 private:
  bool fail(std::string text) {
    description_ = std::move(text);
    return false;
  }

  bool read_varint(std::uint64_t& out) {
    const std::uint8_t* p = pos_;
    std::uint64_t value = 0;
    // Reads at most ten bytes. The tenth byte may carry only bit 63, so any value above 1 there
    // would overflow 64 bits. Example: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150.
    for (int i = 0; i < 10; ++i) {
      if (p == end_) return fail("invalid varint");
      const std::uint8_t byte = *p++;
      if (i == 9 && byte > 1) return fail("invalid varint");
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) {
        // pos_ moves only on success, so a failed read leaves the cursor where it was.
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
    // The checks run in this order: keys wider than 32 bits, then wire types 6 and 7, then field
    // number 0 with a valid wire type.
    if (key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", key));
    const auto type = static_cast<unsigned>(key & 7);
    if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
    if (key < 8) return fail("invalid tag value: 0");
    number = key >> 3;
    wire = static_cast<WireType>(type);
    return true;
  }

  bool take(std::size_t n, const std::uint8_t*& data) {
    // The check compares against the count of remaining bytes, so a pointer past end_ is never
    // formed.
    if (static_cast<std::size_t>(end_ - pos_) < n) return fail("buffer underflow");
    data = pos_;
    pos_ += n;
    return true;
  }

  bool read_length(const std::uint8_t*& data, std::size_t& len) {
    std::uint64_t n;
    if (!read_varint(n)) return false;
    // The length is bounded by the whole buffer, not by the current body. The caller's pos_ >
    // body_end check catches a value that runs past its body.
    if (n > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
    len = static_cast<std::size_t>(n);
    data = pos_;
    pos_ += len;
    return true;
  }

  bool read_float(float& out) {
    const std::uint8_t* data;
    if (!take(4, data)) return false;
    // The bytes are assembled little-endian whatever the host order, and the bit pattern is then
    // copied into the float.
    std::uint32_t bits = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                         std::uint32_t{data[3]} << 24;
    std::memcpy(&out, &bits, 4);
    return true;
  }

  bool skip(WireType wire, std::uint64_t number, int budget) {
    // The check runs before the wire type is looked at, so in a body at the deepest allowed level
    // any unknown field fails, even a varint.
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
        // A group is skipped by skipping its keyed fields until an end-group key arrives. That key
        // must carry the group's own number, and each nested group costs one budget level.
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
    // Reached only for a wire value outside the six cases. Both key paths reject values above 5
    // before they get here.
    return fail("invalid wire type value");
  }

  bool wrong_wire(WireType got, WireType expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
  }

  bool merge_field(pb::Message& msg, const MessageInfo& info, const FieldInfo& f, WireType wire,
                   const std::uint8_t* body_end, int budget) {
    const pb::Reflection* r = info.reflection;
    const pb::FieldDescriptor* fd = f.descriptor;
    // This runs before the value is stored, so note_oneof still sees the previously set member.
    // Sub-messages are noted inside attach instead.
    if (reuse_ != nullptr && f.oneof != nullptr && f.kind != Kind::Message) reuse_->note_oneof(msg, r, f);
    // A repeated scalar field also accepts a length-delimited packed run. A repeated float, for
    // example, takes single wire-type-5 elements and also packed runs of them.
    if (f.repeated && f.wire != WireType::LengthDelimited && wire == WireType::LengthDelimited) {
      return merge_packed(msg, r, f);
    }
    // Any other mismatch between the wire type and the field's wire type fails.
    if (wire != f.wire) return wrong_wire(wire, f.wire);
    switch (f.kind) {
      case Kind::UInt32:
      case Kind::Int32:
      case Kind::Enum:
      case Kind::UInt64:
      case Kind::Bool: {
        std::uint64_t v;
        if (!read_varint(v)) return false;
        // All varint kinds share one read, and add_varint narrows the value for each kind.
        add_varint(msg, r, f, v);
        return true;
      }
      case Kind::Float: {
        float v;
        if (!read_float(v)) return false;
        if (f.repeated) {
          values<float>(msg, r, f).Add(v);
        } else if (f.offset >= 0) {
          *field_at<float>(msg, f) = v;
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
        // Only String fields must hold valid UTF-8. Bytes are taken as they are.
        if (f.kind == Kind::String && !valid_utf8(data, len)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        const char* chars = reinterpret_cast<const char*>(data);
        if (f.repeated) {
          // Elements of a list arrive back to back (one byte string per sample channel): the
          // following ones are taken here, with no further lookup, while the same one-byte key
          // follows inside the body. Anything else goes back to the key loop.
          pb::RepeatedPtrField<std::string>* list =
              f.offset >= 0 ? field_at<pb::RepeatedPtrField<std::string>>(msg, f) : mutable_strings(r, msg, fd);
          for (;;) {
            list->Add()->assign(chars, len);
            // The fast loop stops when the key needs more than one byte (so it cannot match a
            // single byte), when the body has ended, or when the next byte is not this field's
            // key.
            if (f.key >= 0x80 || pos_ >= body_end || *pos_ != f.key) return true;
            ++pos_;
            if (!read_length(data, len)) return false;
            if (f.kind == Kind::String && !valid_utf8(data, len)) {
              return fail("invalid string value: data is not UTF-8 encoded");
            }
            chars = reinterpret_cast<const char*>(data);
          }
        } else {
          assign_string(msg, r, f, chars, len);
        }
        return true;
      }
      case Kind::Message: {
        std::uint64_t n;
        if (!read_varint(n)) return false;
        // The length is checked against the whole buffer, and the sub-body then ends at pos_ + n.
        if (n > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
        // The budget is checked after the length, so a message nested too deep fails with the
        // recursion limit only once its length is known to fit.
        if (budget == 0) return fail("recursion limit reached");
        pb::Message* sub;
        if (f.repeated) {
          // A repeated field appends a new element. A singular sub-message that is already present
          // is merged into rather than replaced.
          sub = r->AddMessage(&msg, fd);
        } else if (reuse_ != nullptr) {
          sub = reuse_->attach(msg, r, f);
        } else if (f.offset >= 0 && msg.GetArena() == nullptr) {
          pb::Message*& slot = *field_at<pb::Message*>(msg, f);
          if (slot == nullptr) slot = f.message->prototype->New();
          sub = slot;
        } else {
          sub = r->MutableMessage(&msg, fd);
        }
        // Merges with one less budget level.
        return merge_body(*sub, *f.message, pos_ + n, budget - 1);
      }
    }
    return true;
  }

  // At its learnt place a string is overwritten as the generated setters do, keeping the buffer a
  // cleared message still holds (a reused message then decodes its strings without allocating).
  static void assign_string(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f, const char* chars,
                            std::size_t len) {
    if (f.offset >= 0 && msg.GetArena() == nullptr) {
      field_at<pb::internal::ArenaStringPtr>(msg, f)->MutableNoCopy(nullptr)->assign(chars, len);
    } else {
      r->SetString(&msg, f.descriptor, std::string(chars, len));
    }
  }

  // A repeated scalar's container: at its learnt place, else through reflection.
  template <class T>
  static pb::RepeatedField<T>& values(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    return f.offset >= 0 ? *field_at<pb::RepeatedField<T>>(msg, f) : *mutable_values<T>(r, msg, f.descriptor);
  }

  // A repeated field appends. A learnt offset is written raw. Otherwise the reflection setter is
  // chosen by T, and int32 values are split at run time into enum and plain int32 setters.
  template <class T>
  static void put(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f, T v) {
    if (f.repeated) {
      values<T>(msg, r, f).Add(v);
    } else if (f.offset >= 0) {
      *field_at<T>(msg, f) = v;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      r->SetUInt32(&msg, f.descriptor, v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      r->SetUInt64(&msg, f.descriptor, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      r->SetBool(&msg, f.descriptor, v);
    } else if (f.kind == Kind::Enum) {
      r->SetEnumValue(&msg, f.descriptor, v);
    } else {
      r->SetInt32(&msg, f.descriptor, v);
    }
  }

  static void add_varint(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f, std::uint64_t v) {
    // Int32 and enum keep the low 32 bits, so a sign-extended varint returns to its value:
    // 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF, which is -1. Bool is true for any nonzero value.
    const auto u32 = static_cast<std::uint32_t>(v);
    switch (f.kind) {
      case Kind::UInt32: put<std::uint32_t>(msg, r, f, u32); break;
      case Kind::Int32:
      case Kind::Enum: put<std::int32_t>(msg, r, f, static_cast<std::int32_t>(u32)); break;
      case Kind::UInt64: put<std::uint64_t>(msg, r, f, v); break;
      case Kind::Bool: put<bool>(msg, r, f, v != 0); break;
      default: break;
    }
  }

  bool merge_packed(pb::Message& msg, const pb::Reflection* r, const FieldInfo& f) {
    std::uint64_t n;
    if (!read_varint(n)) return false;
    // The run's length is checked against the whole buffer before run_end is formed.
    if (n > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
    const std::uint8_t* run_end = pos_ + n;
    switch (f.kind) {
      case Kind::Float: return packed_floats(values<float>(msg, r, f), run_end);
      case Kind::UInt32: return packed_varints(values<std::uint32_t>(msg, r, f), run_end);
      case Kind::Int32:
      case Kind::Enum: return packed_varints(values<std::int32_t>(msg, r, f), run_end);
      case Kind::UInt64: return packed_varints(values<std::uint64_t>(msg, r, f), run_end);
      case Kind::Bool: return packed_varints(values<bool>(msg, r, f), run_end);
      // merge_field calls this only when the field's own wire type is not length-delimited.
      default: return fail("invalid wire type value");
    }
  }

  bool packed_floats(pb::RepeatedField<float>& out, const std::uint8_t* run_end) {
    // Whole floats inside the run, in one step; a float cut by the run's end is then read alone
    // and fails as the rules say (buffer underflow past the payload, else the length check).
    const auto whole = static_cast<int>((run_end - pos_) / 4);
    if (whole > 0) {
      out.Reserve(out.size() + whole);
      float* dst = out.AddNAlreadyReserved(whole);
      // On a little-endian host the wire bytes already have the float layout.
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, pos_, 4 * static_cast<std::size_t>(whole));
      } else {
        for (int i = 0; i < whole; ++i) {
          const std::uint8_t* b = pos_ + 4 * i;
          const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                     std::uint32_t{b[3]} << 24;
          std::memcpy(dst + i, &bits, 4);
        }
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
    // A varint that crosses run_end ends past it and fails here.
    if (pos_ > run_end) return fail("delimited length exceeded");
    return true;
  }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  ReusableMessage* reuse_;
  std::string description_;
  // Pairs are kept from the innermost field outward.
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

}  // namespace

std::string ProtoDecodeError::debug_text() const {
  std::string out = "ProtoDecodeError { description: ";
  append_message_debug_string(out, description);
  out += ", stack: [";
  // Each pair prints as two quoted names in parentheses, and the pairs are separated by ", ".
  for (std::size_t i = 0; i < stack.size(); ++i) {
    out += i != 0 ? ", (" : "(";
    append_message_debug_string(out, stack[i].first);
    out += ", ";
    append_message_debug_string(out, stack[i].second);
    out += ')';
  }
  out += "] }";
  return out;
}

// message_ is a new instance made from the generated prototype for the info's descriptor.
ReusableMessage::ReusableMessage(const MessageInfo& info)
    : info_(&info), message_(pb::MessageFactory::generated_factory()->GetPrototype(info.descriptor)->New()) {}

ReusableMessage::~ReusableMessage() {
  // Only spares are deleted here. Attached sub-messages belong to message_'s tree.
  for (const Spare& s : spares_) delete s.message;
}

// A sub-message that is already present is returned as it is, so repeated occurrences of the field
// merge. Otherwise a spare recorded for this same FieldInfo is taken, removed by swapping with the
// last spare so their order is not kept, or a new one is made, and the attach is recorded for
// reset.
pb::Message* ReusableMessage::attach(pb::Message& parent, const pb::Reflection* r, const FieldInfo& f) {
  const bool direct = f.offset >= 0 && parent.GetArena() == nullptr;
  if (direct) {
    if (pb::Message* present = *field_at<pb::Message*>(parent, f)) return present;
  } else if (r->HasField(parent, f.descriptor)) {
    return r->MutableMessage(&parent, f.descriptor);
  }
  // Called before the member is made present, while another member of the oneof may still be set.
  if (f.oneof != nullptr) note_oneof(parent, r, f);
  pb::Message* sub = nullptr;
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    if (spares_[i].field == &f) {
      sub = spares_[i].message;
      spares_[i] = spares_.back();
      spares_.pop_back();
      break;
    }
  }
  if (direct) {
    if (sub == nullptr) sub = f.message->prototype->New();
    *field_at<pb::Message*>(parent, f) = sub;
  } else if (sub != nullptr) {
    // SetAllocatedMessage hands the spare over to the parent. Without a spare, MutableMessage
    // creates the sub-message.
    r->SetAllocatedMessage(&parent, sub, f.descriptor);
  } else {
    sub = r->MutableMessage(&parent, f.descriptor);
  }
  // This is recorded when the sub-message becomes present, before its own body is decoded, so
  // parents come before their children as reset requires.
  attached_.push_back(Attached{&parent, r, &f});
  return sub;
}

void ReusableMessage::note_oneof(const pb::Message& parent, const pb::Reflection* r, const FieldInfo& f) {
  // It is a replacement when the oneof has a member set that is not f. Setting f clears that
  // member and may free a subtree that attached_ still names. Only reset sets the flag back to
  // false.
  if (!replaced_ && r->HasOneof(parent, f.oneof) && !r->HasField(parent, f.descriptor)) replaced_ = true;
}

void ReusableMessage::reset() {
  constexpr std::size_t kMaxSpares = 16;
  // After a replacement no attachment is detached: Clear frees this decode's sub-messages, and the
  // spares already kept remain.
  if (replaced_) {
    attached_.clear();
    message_->Clear();
    replaced_ = false;
    return;
  }
  // Detach before clearing: Clear would free present sub-messages. A parent comes before its
  // children, so each child is still reachable from its (detached) parent when its turn comes.
  const std::size_t first = spares_.size();
  for (const Attached& a : attached_) {
    pb::Message* sub;
    if (a.field->offset >= 0 && a.parent->GetArena() == nullptr) {
      sub = std::exchange(*field_at<pb::Message*>(*a.parent, *a.field), nullptr);
    } else {
      sub = a.reflection->ReleaseMessage(a.parent, a.field->descriptor);
    }
    if (sub != nullptr) spares_.push_back(Spare{a.field, sub});
  }
  attached_.clear();
  message_->Clear();
  // Only the spares added by this reset are cleared. Older ones were cleared when they were
  // detached.
  for (std::size_t i = first; i < spares_.size(); ++i) spares_[i].message->Clear();
  // At most 16 spares are kept, and the extras are deleted from the back.
  while (spares_.size() > kMaxSpares) {
    delete spares_.back().message;
    spares_.pop_back();
  }
}

DecodeStatus merge(pb::Message& message, const MessageInfo& info, std::span<const std::uint8_t> body) {
  Decoder decoder(body.data(), body.data() + body.size());
  // The top-level body ends at the buffer's end, so end_ and body_end coincide here.
  if (!decoder.merge_body(message, info, body.data() + body.size(), kTopLevelBudget)) return decoder.take_error();
  return {};
}

DecodeStatus merge(pb::Message& message, std::span<const std::uint8_t> body) {
  return merge(message, message_info(message.GetDescriptor()), body);
}

DecodeStatus decode_into(ReusableMessage& target, std::span<const std::uint8_t> body) {
  // Resetting first also drops whatever a previous failed decode left in the message.
  target.reset();
  Decoder decoder(body.data(), body.data() + body.size(), &target);
  if (!decoder.merge_body(target.message(), target.info(), body.data() + body.size(), kTopLevelBudget)) {
    return decoder.take_error();
  }
  return {};
}

}  // namespace qz::proto
