// Tables built once from the generated descriptors of both device schemas: per message its fields
// in declaration order, by number and in encoding order, with the names that error paths, debug
// text and JSON text use; per enumeration its rows with their debug and JSON names. The decoder,
// encoder, debug writer and JSON writer all walk these tables; none has per-message code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qz::proto {

namespace pb = google::protobuf;

// ProtoWireType: the wire types by the names that decode errors print.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type) noexcept;

enum class Kind : std::uint8_t { UInt32, Int32, UInt64, Bool, Float, String, Bytes, Enum, Message };

struct EnumRow {
  std::int32_t value;
  std::string_view json_name;   // the protobuf value name, "PORT_A"
  std::string_view debug_name;  // "PortA"
};

class EnumInfo {
 public:
  explicit EnumInfo(const pb::EnumDescriptor* descriptor);
  // The row that the raw value names, or nullptr: a total lookup without allocation.
  const EnumRow* find(std::int32_t value) const noexcept;
  bool valid(std::int32_t value) const noexcept { return find(value) != nullptr; }
  std::span<const EnumRow> rows() const noexcept { return rows_; }
  const pb::EnumDescriptor* descriptor() const noexcept { return descriptor_; }

 private:
  const pb::EnumDescriptor* descriptor_;
  std::vector<EnumRow> rows_;  // ascending values
  bool dense_ = false;         // rows are exactly 0..n-1
};

struct MessageInfo;

struct FieldInfo {
  const pb::FieldDescriptor* descriptor = nullptr;
  Kind kind = Kind::UInt32;
  bool repeated = false;
  bool packed = false;                  // repeated numeric: encoded as one packed run
  WireType wire = WireType::Varint;     // wire type of one element
  std::uint32_t number = 0;
  std::string_view name;                // debug label and error-path name ("r#type" for `type`)
  std::string json_key;                 // "\"fieldName\":" ready to append
  const MessageInfo* message = nullptr; // Kind::Message
  const EnumInfo* enumeration = nullptr;// Kind::Enum
  const pb::OneofDescriptor* oneof = nullptr;
  std::string_view error_name;          // name in error paths: the oneof's name for a member
  std::string member_name;              // oneof member in debug text: "NextOffsetExpected"
  // Where the value lives in a generated message object, or -1 when it goes through reflection:
  // a singular scalar without presence, a repeated field's container, a singular (non-oneof)
  // sub-message's pointer, or a singular string's pointer (an ArenaStringPtr). Learnt and checked
  // against the linked libprotobuf at start-up; a field that fails any check keeps reflection.
  std::int32_t offset = -1;
  std::uint64_t key = 0;                // the key as written: number << 3 | wire type on the wire
  std::uint8_t key_size = 0;
};

// One entry of the declaration-order walk: a plain field, or a whole oneof at the place of its
// first member.
struct Slot {
  const FieldInfo* field = nullptr;     // plain field
  const pb::OneofDescriptor* oneof = nullptr;
  std::vector<const FieldInfo*> members;
};

struct MessageInfo {
  const pb::Descriptor* descriptor = nullptr;
  const pb::Reflection* reflection = nullptr;
  const pb::Message* prototype = nullptr;
  std::string_view name;                        // short name, "BuildInfo" for a nested type
  std::vector<FieldInfo> fields;                // declaration order
  std::vector<const FieldInfo*> by_number;      // index: field number; nullptr when undeclared
  std::vector<const FieldInfo*> encode_order;   // ascending field number
  std::vector<Slot> slots;                      // declaration order, oneofs folded

  const FieldInfo* field(std::uint64_t number) const noexcept {
    return number < by_number.size() ? by_number[number] : nullptr;
  }
};

// The storage of a field that has an offset.
template <class T>
T* field_at(pb::Message& message, const FieldInfo& f) noexcept {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(&message) + f.offset);
}
template <class T>
const T& field_at(const pb::Message& message, const FieldInfo& f) noexcept {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&message) + f.offset);
}

// The tables of a message type of either schema; a Panic for a type outside them.
const MessageInfo& message_info(const pb::Descriptor* descriptor);
const EnumInfo& enum_info(const pb::EnumDescriptor* descriptor);

// Every message type of both schemas (the enumeration scopes excluded), for tests and tools.
std::vector<const pb::Descriptor*> all_message_types();

// Length of the varint of v: 1 + (highest set bit of (v | 1)) / 7.
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  return 1 + static_cast<std::size_t>(63 - __builtin_clzll(v | 1)) / 7;
}

}  // namespace qz::proto
