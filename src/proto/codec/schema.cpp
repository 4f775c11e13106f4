#include "proto/codec/schema.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "generated/qz_options.pb.h"
#include "generated/uvo_proto.pb.h"
#include "generated/vorak_proto.pb.h"
#include "utils/panic.h"

namespace qz::proto {
namespace {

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
  return d->field_count() == 0 && d->enum_type_count() == 1 && d->nested_type_count() == 0;
}

class Registry {
 public:
  Registry() {
    const pb::FileDescriptor* files[] = {uvo_proto::SensorApp::descriptor()->file(),
                                         vorak_proto::UMtrToApp::descriptor()->file()};
    for (const auto* file : files) {
      for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
    }
    for (auto& [d, info] : messages_) fill(*info);
  }

  const MessageInfo& message(const pb::Descriptor* d) const {
    auto it = messages_.find(d);
    if (it == messages_.end()) panic("not a device schema message: " + d->full_name());
    return *it->second;
  }
  const EnumInfo& enumeration(const pb::EnumDescriptor* d) const {
    auto it = enums_.find(d);
    if (it == enums_.end()) panic("not a device schema enumeration: " + d->full_name());
    return *it->second;
  }
  const std::vector<const pb::Descriptor*>& order() const { return order_; }

 private:
  void collect(const pb::Descriptor* d) {
    for (int i = 0; i < d->enum_type_count(); ++i) {
      enums_.emplace(d->enum_type(i), std::make_unique<EnumInfo>(d->enum_type(i)));
    }
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
    if (is_enum_scope(d)) return;
    auto info = std::make_unique<MessageInfo>();
    info->descriptor = d;
    info->reflection = pb::MessageFactory::generated_factory()->GetPrototype(d)->GetReflection();
    info->name = d->name();
    order_.push_back(d);
    messages_.emplace(d, std::move(info));
  }

  void fill(MessageInfo& info) {
    const pb::Descriptor* d = info.descriptor;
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
      f.json_key = "\"" + fd->json_name() + "\":";
      f.wire = f.kind == Kind::Float                                            ? WireType::ThirtyTwoBit
               : f.kind == Kind::String || f.kind == Kind::Bytes || f.kind == Kind::Message ? WireType::LengthDelimited
                                                                                : WireType::Varint;
      f.packed = f.repeated && f.wire != WireType::LengthDelimited;
      if (f.kind == Kind::Message) f.message = &message(fd->message_type());
      if (f.kind == Kind::Enum) f.enumeration = &enumeration(fd->enum_type());
      f.oneof = fd->real_containing_oneof();
      f.error_name = f.oneof != nullptr ? std::string_view(f.oneof->name()) : f.name;
      if (f.oneof != nullptr) f.member_name = upper_camel(fd->name());
      const auto wire_written = f.packed ? WireType::LengthDelimited : f.wire;
      f.key = (std::uint64_t{f.number} << 3) | static_cast<std::uint64_t>(wire_written);
      f.key_size = static_cast<std::uint8_t>(varint_size(f.key));
      max_number = std::max(max_number, f.number);
    }
    info.by_number.assign(max_number + 1, nullptr);
    for (const FieldInfo& f : info.fields) {
      info.by_number[f.number] = &f;
      info.encode_order.push_back(&f);
    }
    std::sort(info.encode_order.begin(), info.encode_order.end(),
              [](const FieldInfo* a, const FieldInfo* b) { return a->number < b->number; });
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
  return "?";
}

EnumInfo::EnumInfo(const pb::EnumDescriptor* descriptor) : descriptor_(descriptor) {
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = descriptor->value(i);
    const std::string& debug = v->options().GetExtension(qz::debug_name);
    if (debug.empty()) panic("enumeration value without a debug name: " + v->full_name());
    rows_.push_back(EnumRow{v->number(), v->name(), debug});
  }
  std::sort(rows_.begin(), rows_.end(), [](const EnumRow& a, const EnumRow& b) { return a.value < b.value; });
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
  return it != rows_.end() && it->value == value ? &*it : nullptr;
}

const MessageInfo& message_info(const pb::Descriptor* descriptor) { return registry().message(descriptor); }
const EnumInfo& enum_info(const pb::EnumDescriptor* descriptor) { return registry().enumeration(descriptor); }
std::vector<const pb::Descriptor*> all_message_types() { return registry().order(); }

}  // namespace qz::proto
