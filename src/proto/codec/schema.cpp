/*
 * Builds, once per process, the tables the codec runs on. Each message of the two device schema
 * files gets a MessageInfo with each field's kind, wire key, JSON key and links to enumerations
 * and sub-messages; each enumeration gets a value-sorted EnumInfo. Registry collects every
 * descriptor first and fills in the fields second, so a field can point at the info of any other
 * message. While filling, OffsetProbe learns where each field's value sits inside a generated
 * message by writing it through reflection and comparing raw bytes, then checks that a direct
 * write at that place reads back through reflection; an offset of -1 means reflection stays in
 * use. The lookups at the end panic on descriptors outside these schemas.
 */
#include "proto/codec/schema.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <google/protobuf/arenastring.h>

#include "generated/qz_options.pb.h"
#include "generated/uvo_proto.pb.h"
#include "generated/vorak_proto.pb.h"
#include "utils/panic.h"

namespace qz::proto {
namespace {

// Only these nine field types are supported; any other, such as sint32, double or fixed32, stops
// the process while the registry is built.
Kind kind_of(const pb::FieldDescriptor* fd) {
  switch (fd->type()) {
    case pb::FieldDescriptor::TYPE_UINT32: return Kind::UInt32;
    case pb::FieldDescriptor::TYPE_INT32: return Kind::Int32;
    case pb::FieldDescriptor::TYPE_UINT64: return Kind::UInt64;
    case pb::FieldDescriptor::TYPE_BOOL: return Kind::Bool;
    case pb::FieldDescriptor::TYPE_FLOAT: return Kind::Float;
    case pb::FieldDescriptor::TYPE_STRING: return Kind::String;
    case pb::FieldDescriptor::TYPE_BYTES: return Kind::Bytes;
    case pb::FieldDescriptor::TYPE_ENUM: return Kind::Enum;
    case pb::FieldDescriptor::TYPE_MESSAGE: return Kind::Message;
    default: panic("device schema field of an unsupported type: " + fd->full_name());
  }
}

// Drops underscores and upper-cases the first letter at the start and after each underscore, so
// "sensor_id" becomes "SensorId"; other characters pass unchanged.
std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
    } else {
      out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      up = false;
    }
  }
  return out;
}

// The schema field names as the device firmware's generated code spells them: a field called
// `type` carries a raw-identifier prefix in debug text and error paths.
std::string_view label_of(const pb::FieldDescriptor* fd) {
  if (fd->name() == "type") return "r#type";
  return fd->name();
}

// An enumeration scope: a message that only wraps one enumeration, never a field type.
bool is_enum_scope(const pb::Descriptor* d) {
  // Such a message has no fields, no nested messages and exactly one enumeration; it is registered
  // only for that enumeration.
  return d->field_count() == 0 && d->enum_type_count() == 1 && d->nested_type_count() == 0;
}

// Reflection looks every field up again on each access, which dominates decoding. The location of
// a value inside a generated message is fixed, so it is learnt once here, from the libprotobuf the
// module runs with: the field is written through reflection on a fresh message, the one place
// whose bytes changed is its location, and a value written there directly (as the decoder will)
// must read back through reflection, also after a Clear. A field that fails any step (presence
// bits, oneof members, another storage layout) keeps using reflection.
class OffsetProbe {
 public:
  // size_ is the space reflection reports for an empty message, and it bounds every snapshot and
  // offset below.
  OffsetProbe(const pb::Message* prototype, const pb::Reflection* r)
      : prototype_(prototype), r_(r), fresh_(prototype->New()), size_(r->SpaceUsedLong(*fresh_)) {}

  std::int32_t learn(const pb::FieldDescriptor* fd, Kind kind) const {
    // Oneof members and extensions always keep reflection.
    if (fd->real_containing_oneof() != nullptr || fd->is_extension()) return -1;
    if (fd->is_repeated()) return repeated(fd, kind);
    switch (kind) {
      // Each scalar is probed with one non-zero value for locating it and a second value for the
      // read-back check.
      case Kind::UInt32: return scalar<std::uint32_t>(fd, 0x5A5A5A5Au, 0x12345678u);
      case Kind::Int32: return scalar<std::int32_t>(fd, 0x5A5A5A5A, -7);
      case Kind::Enum: return scalar<std::int32_t>(fd, 0x5A5A5A5A, 3);
      case Kind::UInt64: return scalar<std::uint64_t>(fd, 0x5A5A5A5A5A5A5A5Au, 0x123456789ABCDEFull);
      // A bool has only one non-zero value, so the probe and check values are the same.
      case Kind::Bool: return scalar<bool>(fd, true, true);
      case Kind::Float: return scalar<float>(fd, 1.1f, -2.5f);
      case Kind::Message: return sub_message(fd);
      case Kind::String:
      case Kind::Bytes: return string_value(fd);
    }
    return -1;
  }

 private:
  using Bytes = std::vector<unsigned char>;

  // Copies the first size_ raw bytes of the object, so two states can be compared byte by byte.
  Bytes snapshot(const pb::Message& m) const {
    Bytes b(size_);
    std::memcpy(b.data(), static_cast<const void*>(&m), size_);
    return b;
  }

  // The first and last byte where `after` differs from `before`; first == size_ when none does.
  std::pair<std::size_t, std::size_t> changed(const Bytes& before, const Bytes& after) const {
    std::size_t first = size_, last = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (before[i] != after[i]) {
        first = std::min(first, i);
        last = i;
      }
    }
    return {first, last};
  }

  // The offset where `after` differs from `before` exactly by `value` having replaced zeros.
  template <class T>
  std::int32_t located(const Bytes& before, const Bytes& after, const T& value) const {
    const auto [first, last] = changed(before, after);
    if (first == size_) return -1;
    // The candidates are every start at which a T would cover both the first and the last changed
    // byte. For a 4-byte T with bytes 25 to 26 changed, starts 23 to 25 are tried, and alignment
    // leaves only 24.
    for (std::size_t at = last + 1 >= sizeof(T) ? last + 1 - sizeof(T) : 0; at <= first; ++at) {
      if (at % alignof(T) != 0 || at + sizeof(T) > size_) continue;
      if (std::memcmp(after.data() + at, &value, sizeof(T)) != 0) continue;
      // The bytes at the candidate must have been zero before, as they are in a fresh message
      // holding a default scalar.
      if (std::any_of(before.begin() + static_cast<std::ptrdiff_t>(at),
                      before.begin() + static_cast<std::ptrdiff_t>(at + sizeof(T)), [](unsigned char c) { return c; }))
        continue;
      return static_cast<std::int32_t>(at);
    }
    return -1;
  }

  template <class T>
  static void set(const pb::Reflection* r, pb::Message& m, const pb::FieldDescriptor* fd, T v) {
    if constexpr (std::is_same_v<T, std::uint32_t>) r->SetUInt32(&m, fd, v);
    else if constexpr (std::is_same_v<T, std::uint64_t>) r->SetUInt64(&m, fd, v);
    else if constexpr (std::is_same_v<T, bool>) r->SetBool(&m, fd, v);
    else if constexpr (std::is_same_v<T, float>) r->SetFloat(&m, fd, v);
    else if (fd->type() == pb::FieldDescriptor::TYPE_ENUM) r->SetEnumValue(&m, fd, v);
    else r->SetInt32(&m, fd, v);
  }

  template <class T>
  static T get(const pb::Reflection* r, const pb::Message& m, const pb::FieldDescriptor* fd) {
    if constexpr (std::is_same_v<T, std::uint32_t>) return r->GetUInt32(m, fd);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return r->GetUInt64(m, fd);
    else if constexpr (std::is_same_v<T, bool>) return r->GetBool(m, fd);
    else if constexpr (std::is_same_v<T, float>) return r->GetFloat(m, fd);
    else if (fd->type() == pb::FieldDescriptor::TYPE_ENUM) return r->GetEnumValue(m, fd);
    else return r->GetInt32(m, fd);
  }

  template <class T>
  std::int32_t scalar(const pb::FieldDescriptor* fd, T probe, T check) const {
    // Fields with presence keep reflection; only where the value lies is learnt here, nothing
    // about presence.
    if (fd->has_presence()) return -1;
    std::unique_ptr<pb::Message> m(prototype_->New());
    const Bytes before = snapshot(*m);
    set(r_, *m, fd, probe);
    const std::int32_t at = located(before, snapshot(*m), probe);
    if (at < 0) return -1;
    // The check runs on a second fresh message: the check value is copied in raw and must come
    // back through the reflection getter.
    std::unique_ptr<pb::Message> other(prototype_->New());
    std::memcpy(reinterpret_cast<char*>(other.get()) + at, &check, sizeof(T));
    if (!(get<T>(r_, *other, fd) == check)) return -1;
    return at;
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::int32_t repeated(const pb::FieldDescriptor* fd, Kind kind) const {
    std::unique_ptr<pb::Message> m(prototype_->New());
    const void* container = nullptr;
    switch (kind) {
      case Kind::UInt32: container = r_->MutableRepeatedField<std::uint32_t>(m.get(), fd); break;
      case Kind::Int32: container = r_->MutableRepeatedField<std::int32_t>(m.get(), fd); break;
      case Kind::Enum: container = r_->MutableRepeatedField<int>(m.get(), fd); break;
      case Kind::UInt64: container = r_->MutableRepeatedField<std::uint64_t>(m.get(), fd); break;
      case Kind::Bool: container = r_->MutableRepeatedField<bool>(m.get(), fd); break;
      case Kind::Float: container = r_->MutableRepeatedField<float>(m.get(), fd); break;
      case Kind::String:
      case Kind::Bytes: container = r_->MutableRepeatedPtrField<std::string>(m.get(), fd); break;
      default: return -1;
    }
    // The container's address minus the message's address is its offset; a container outside the
    // object's first size_ bytes is rejected.
    const auto at = static_cast<const char*>(container) - reinterpret_cast<const char*>(m.get());
    if (at < 0 || static_cast<std::size_t>(at) >= size_) return -1;
    // An element added to the container found there is what reflection then reads.
    std::unique_ptr<pb::Message> other(prototype_->New());
    char* place = reinterpret_cast<char*>(other.get()) + at;
    bool same = false;
    switch (kind) {
      case Kind::UInt32: same = added<std::uint32_t>(place, *other, fd, 0x12345678u); break;
      case Kind::Int32:
      case Kind::Enum: same = added<std::int32_t>(place, *other, fd, -7); break;
      case Kind::UInt64: same = added<std::uint64_t>(place, *other, fd, 0x123456789ABCDEFull); break;
      case Kind::Bool: same = added<bool>(place, *other, fd, true); break;
      case Kind::Float: same = added<float>(place, *other, fd, -2.5f); break;
      default: {
        // String and bytes lists get one element, "probe", and reflection must then report exactly
        // that one element.
        reinterpret_cast<pb::RepeatedPtrField<std::string>*>(place)->Add()->assign("probe");
        same = r_->FieldSize(*other, fd) == 1 && r_->GetRepeatedString(*other, fd, 0) == "probe";
      }
    }
    return same ? static_cast<std::int32_t>(at) : -1;
  }
#pragma GCC diagnostic pop

  template <class T>
  bool added(char* place, const pb::Message& m, const pb::FieldDescriptor* fd, T v) const {
    reinterpret_cast<pb::RepeatedField<T>*>(place)->Add(v);
    // Exactly one element must be visible; otherwise the container found is not the one reflection
    // reads.
    if (r_->FieldSize(m, fd) != 1) return false;
    if constexpr (std::is_same_v<T, std::uint32_t>) return r_->GetRepeatedUInt32(m, fd, 0) == v;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return r_->GetRepeatedUInt64(m, fd, 0) == v;
    else if constexpr (std::is_same_v<T, bool>) return r_->GetRepeatedBool(m, fd, 0) == v;
    else if constexpr (std::is_same_v<T, float>) return r_->GetRepeatedFloat(m, fd, 0) == v;
    else if (fd->type() == pb::FieldDescriptor::TYPE_ENUM) return r_->GetRepeatedEnumValue(m, fd, 0) == v;
    else return r_->GetRepeatedInt32(m, fd, 0) == v;
  }

  // A singular string lives behind a pointer (ArenaStringPtr): setting it changes that one word.
  // The decoder overwrites it through the same interface the generated setters use
  // (MutableNoCopy), which keeps the buffer of a cleared message for the next decode.
  std::int32_t string_value(const pb::FieldDescriptor* fd) const {
    using Slot = pb::internal::ArenaStringPtr;
    // Only plain string storage without presence is probed; other ctypes and fields with presence
    // keep reflection.
    if (fd->has_presence() || fd->options().ctype() != pb::FieldOptions::STRING) return -1;
    const std::string probe(40, 'p');  // longer than any in-place small string
    std::unique_ptr<pb::Message> m(prototype_->New());
    const Bytes before = snapshot(*m);
    r_->SetString(m.get(), fd, probe);
    const auto [first, last] = changed(before, snapshot(*m));
    if (first == size_) return -1;
    // The slot is the aligned word holding the first changed byte, and every changed byte must
    // fall inside it.
    const std::size_t at = first - first % alignof(Slot);
    if (last >= at + sizeof(Slot) || at + sizeof(Slot) > size_) return -1;
    std::string scratch;
    const auto* slot = reinterpret_cast<const Slot*>(reinterpret_cast<const char*>(m.get()) + at);
    // The slot must hand back the very string object that reflection returns, not a copy.
    if (&slot->Get() != &r_->GetStringReference(*m, fd, &scratch)) return -1;

    std::unique_ptr<pb::Message> other(prototype_->New());
    auto* place = reinterpret_cast<Slot*>(reinterpret_cast<char*>(other.get()) + at);
    place->MutableNoCopy(nullptr)->assign(probe);
    if (r_->GetString(*other, fd) != probe) return -1;
    const std::string* kept = &place->Get();
    // After Clear the field must read empty, yet MutableNoCopy must still return the same buffer,
    // which the decoder relies on to reuse it.
    other->Clear();
    if (!r_->GetString(*other, fd).empty()) return -1;
    std::string* again = place->MutableNoCopy(nullptr);
    again->assign("q");
    if (again != kept || r_->GetString(*other, fd) != "q") return -1;
    return static_cast<std::int32_t>(at);
  }

  std::int32_t sub_message(const pb::FieldDescriptor* fd) const {
    std::unique_ptr<pb::Message> m(prototype_->New());
    const Bytes before = snapshot(*m);
    const pb::Message* sub = r_->MutableMessage(m.get(), fd);
    // Searching the changed bytes for the sub-message's pointer value finds the word that holds
    // it.
    const std::int32_t at = located(before, snapshot(*m), sub);
    if (at < 0) return -1;
    std::unique_ptr<pb::Message> other(prototype_->New());
    pb::Message* placed = sub->New();
    std::memcpy(reinterpret_cast<char*>(other.get()) + at, &placed, sizeof placed);  // `other` owns it now
    // Reflection must see the pointer written in raw as present and must return that same object.
    if (!r_->HasField(*other, fd) || &r_->GetMessage(*other, fd) != placed) return -1;
    // Taken back out (a reused message keeps it as a spare), the field reads as unset.
    char* place = reinterpret_cast<char*>(other.get()) + at;
    std::memset(place, 0, sizeof placed);
    // If a null pointer still reads as set, presence is kept elsewhere and the field keeps
    // reflection.
    if (r_->HasField(*other, fd)) {
      std::memcpy(place, &placed, sizeof placed);  // back to `other`, which frees it
      return -1;
    }
    // The zeroed slot no longer owns the spare, so it is deleted here.
    delete placed;
    return at;
  }

  const pb::Message* prototype_;
  const pb::Reflection* r_;
  std::unique_ptr<pb::Message> fresh_;
  std::size_t size_;
};

class Registry {
 public:
  Registry() {
    // Only the top-level messages of these two files are walked here; collect recurses into the
    // nested ones.
    const pb::FileDescriptor* files[] = {uvo_proto::SensorApp::descriptor()->file(),
                                         vorak_proto::UMtrToApp::descriptor()->file()};
    for (const auto* file : files) {
      for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
    }
    // This is a second pass because fill links fields to the MessageInfo and EnumInfo of other
    // messages, which must all exist by now. unique_ptr keeps those infos at fixed addresses while
    // the maps grow.
    for (auto& [d, info] : messages_) fill(*info);
  }

  const MessageInfo& message(const pb::Descriptor* d) const {
    auto it = messages_.find(d);
    // A descriptor outside the registered schemas, including an enumeration scope, ends the
    // process.
    if (it == messages_.end()) panic("not a device schema message: " + d->full_name());
    return *it->second;
  }
  const EnumInfo& enumeration(const pb::EnumDescriptor* d) const {
    auto it = enums_.find(d);
    if (it == enums_.end()) panic("not a device schema enumeration: " + d->full_name());
    return *it->second;
  }
  // Messages come in collection order, so nested messages come before the message that declares
  // them.
  const std::vector<const pb::Descriptor*>& order() const { return order_; }

 private:
  void collect(const pb::Descriptor* d) {
    for (int i = 0; i < d->enum_type_count(); ++i) {
      // Enumerations are kept even from enumeration scopes, which then get no MessageInfo.
      enums_.emplace(d->enum_type(i), std::make_unique<EnumInfo>(d->enum_type(i)));
    }
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
    if (is_enum_scope(d)) return;
    auto info = std::make_unique<MessageInfo>();
    info->descriptor = d;
    // The generated factory's prototype provides the reflection and serves as the template for the
    // New() calls the probe makes.
    info->prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    info->reflection = info->prototype->GetReflection();
    info->name = d->name();
    order_.push_back(d);
    messages_.emplace(d, std::move(info));
  }

  void fill(MessageInfo& info) {
    const pb::Descriptor* d = info.descriptor;
    const OffsetProbe probe(info.prototype, info.reflection);
    info.fields.resize(static_cast<std::size_t>(d->field_count()));
    std::uint32_t max_number = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      FieldInfo& f = info.fields[static_cast<std::size_t>(i)];
      f.descriptor = fd;
      f.kind = kind_of(fd);
      f.repeated = fd->is_repeated();
      f.number = static_cast<std::uint32_t>(fd->number());
      f.name = label_of(fd);
      // The "name": text is built ahead with its quotes and colon, so the JSON writer appends it
      // as one piece.
      f.json_key = "\"" + fd->json_name() + "\":";
      // Floats are 32-bit on the wire; strings, bytes and messages are length-delimited; every
      // other kind is a varint.
      f.wire = f.kind == Kind::Float                                            ? WireType::ThirtyTwoBit
               : f.kind == Kind::String || f.kind == Kind::Bytes || f.kind == Kind::Message ? WireType::LengthDelimited
                                                                                : WireType::Varint;
      f.packed = f.repeated && f.wire != WireType::LengthDelimited;
      if (f.kind == Kind::Message) f.message = &message(fd->message_type());
      if (f.kind == Kind::Enum) f.enumeration = &enumeration(fd->enum_type());
      f.offset = probe.learn(fd, f.kind);
      f.oneof = fd->real_containing_oneof();
      // Errors about a oneof member name the oneof; other errors name the field label.
      f.error_name = f.oneof != nullptr ? std::string_view(f.oneof->name()) : f.name;
      if (f.oneof != nullptr) f.member_name = upper_camel(fd->name());
      const auto wire_written = f.packed ? WireType::LengthDelimited : f.wire;
      // With the protobuf wire numbering, where length-delimited is 2, a packed field 3 gets key
      // (3 << 3) | 2 = 26, which takes one byte. A varint field 16 gets key 128, which takes two
      // bytes.
      f.key = (std::uint64_t{f.number} << 3) | static_cast<std::uint64_t>(wire_written);
      f.key_size = static_cast<std::uint8_t>(varint_size(f.key));
      max_number = std::max(max_number, f.number);
    }
    // by_number is indexed directly by field number, and numbers not used by any field stay null.
    // No fields are added after this point, so the pointers into fields stay valid.
    info.by_number.assign(max_number + 1, nullptr);
    for (const FieldInfo& f : info.fields) {
      info.by_number[f.number] = &f;
      info.encode_order.push_back(&f);
    }
    // Encoding writes fields in ascending number order, whatever their declaration order.
    std::sort(info.encode_order.begin(), info.encode_order.end(),
              [](const FieldInfo* a, const FieldInfo* b) { return a->number < b->number; });
    // Slots follow declaration order; all members of one oneof share the slot created at the place
    // of its first member.
    for (const FieldInfo& f : info.fields) {
      if (f.oneof == nullptr) {
        info.slots.push_back(Slot{&f, nullptr, {}});
        continue;
      }
      auto it = std::find_if(info.slots.begin(), info.slots.end(), [&](const Slot& s) { return s.oneof == f.oneof; });
      if (it == info.slots.end()) {
        info.slots.push_back(Slot{nullptr, f.oneof, {}});
        it = info.slots.end() - 1;
      }
      it->members.push_back(&f);
    }
  }

  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageInfo>> messages_;
  std::unordered_map<const pb::EnumDescriptor*, std::unique_ptr<EnumInfo>> enums_;
  std::vector<const pb::Descriptor*> order_;
};

const Registry& registry() {
  // The registry is built on first use; C++ guarantees this static is initialised only once, even
  // when several threads make the first call together.
  static const Registry instance;
  return instance;
}

}  // namespace

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // This is reached only for a value outside the named enumerators.
  return "?";
}

EnumInfo::EnumInfo(const pb::EnumDescriptor* descriptor) : descriptor_(descriptor) {
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = descriptor->value(i);
    const std::string& debug = v->options().GetExtension(qz::debug_name);
    // Every value must carry a non-empty debug_name option; otherwise the process stops here.
    if (debug.empty()) panic("enumeration value without a debug name: " + v->full_name());
    rows_.push_back(EnumRow{v->number(), v->name(), debug});
  }
  std::sort(rows_.begin(), rows_.end(), [](const EnumRow& a, const EnumRow& b) { return a.value < b.value; });
  // dense_ holds when the sorted values are exactly 0 to n-1, so find can index rows_ directly.
  // For example, {0,1,2} is dense, while {0,2} or an alias set {0,0,1} is not and uses binary
  // search.
  dense_ = true;
  for (std::size_t i = 0; i < rows_.size(); ++i) dense_ = dense_ && rows_[i].value == static_cast<std::int32_t>(i);
}

const EnumRow* EnumInfo::find(std::int32_t value) const noexcept {
  if (dense_) {
    // Negative values wrap to large unsigned ones and fail the bound.
    return static_cast<std::uint32_t>(value) < rows_.size() ? &rows_[static_cast<std::uint32_t>(value)] : nullptr;
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), value,
                             [](const EnumRow& row, std::int32_t v) { return row.value < v; });
  // lower_bound gives the first row not below the value, and the row is returned only on an exact
  // match.
  return it != rows_.end() && it->value == value ? &*it : nullptr;
}

const MessageInfo& message_info(const pb::Descriptor* descriptor) { return registry().message(descriptor); }
const EnumInfo& enum_info(const pb::EnumDescriptor* descriptor) { return registry().enumeration(descriptor); }
// Returns a copy of the registry's order.
std::vector<const pb::Descriptor*> all_message_types() { return registry().order(); }

}  // namespace qz::proto
