/*
 * Turns verified frame payloads into typed protobuf messages and renders them as debug text or
 * JSON. The source and destination module bytes choose a direction, and the direction chooses the
 * message type through static descriptor tables. decode_payload_as then parses through the pool
 * when one is given, or into a new message from the generated prototype otherwise. DirectedMessage
 * pairs a direction with its message and refuses a message whose type does not match.
 * ParsedMessage JSON wraps the direction object under a Uvo or Vorak key.
 */
#include "proto/parsed_message.h"

#include <array>

#include "proto/msg_builder.h"
#include "utils/log.h"
#include "utils/quoted_bytes.h"
#include "utils/panic.h"

namespace qz {
namespace {

namespace up = uvo_proto;
namespace vp = vorak_proto;
using proto::pb::Descriptor;
using proto::pb::Message;

// "qz_device_sdk::generated::uvo_proto::SensorApp"
std::string type_path(const Descriptor* d) {
  // For example, "qz.uvo_proto.SensorApp" loses "qz." and becomes
  // "qz_device_sdk::generated::uvo_proto::SensorApp". A name without the "qz." start keeps its
  // first component.
  std::string path = "qz_device_sdk::generated::";
  std::string_view name = d->full_name();
  if (name.starts_with("qz.")) name.remove_prefix(3);
  for (char c : name) {
    if (c == '.')
      path += "::";
    else
      path += c;
  }
  return path;
}

// The tables of the message type of each direction, looked up once.
template <class Direction>
const proto::MessageInfo& info_of(Direction direction) {
  // The table is built once per Direction type on first call. Each row's value is its index, so
  // every value must be below the number of rows.
  static const auto table = [] {
    std::array<const proto::MessageInfo*, table_of<Direction>().rows.size()> t{};
    for (const auto& row : table_of<Direction>().rows) {
      t[static_cast<std::size_t>(row.value)] = &proto::message_info(message_type(static_cast<Direction>(row.value)));
    }
    return t;
  }();
  return *table[static_cast<std::size_t>(direction)];
}

// The payload as one message of the direction's type; a decode failure is logged here.
template <class Direction>
Result<DirectedMessage<Direction>, ParserError> decode_payload_as(
    Direction direction, std::span<const std::uint8_t> payload, const std::shared_ptr<proto::MessagePool>& pool) {
  const proto::MessageInfo& info = info_of(direction);
  // The log names the target type and quotes the raw payload. The decode error itself is returned
  // wrapped as DecodingError.
  const auto failed = [&](proto::ProtoDecodeError error) {
    QZ_ERROR(kMessageTarget, "Decoding error for type {}: {}", type_path(info.descriptor), quoted(payload));
    return ParserError(parser_error::DecodingError{std::move(error)});
  };
  if (pool != nullptr) {
    auto decoded = proto::MessagePool::decode(pool, info, payload);
    if (!decoded) return failed(std::move(decoded).error());
    return DirectedMessage<Direction>(direction, std::move(decoded).value());
  }
  // Without a pool, each decode allocates its own message from the prototype and merges the
  // payload into it.
  std::unique_ptr<Message> message(proto::pb::MessageFactory::generated_factory()->GetPrototype(info.descriptor)->New());
  if (auto status = proto::merge(*message, info, payload); !status) return failed(std::move(status).error());
  return DirectedMessage<Direction>(direction, std::move(message));
}

enum class VorakModule { None, Mcu, Mtr, App };

// Motor boards may send under their own id (10..253); as a destination only 2 names one.
VorakModule vorak_module(std::uint8_t b) noexcept {
  switch (b) {
    case 1: return VorakModule::Mcu;
    case 2: return VorakModule::Mtr;
    case 3: return VorakModule::App;
    default: return b >= 10 && b <= 253 ? VorakModule::Mtr : VorakModule::None;
  }
}

// Writes name(inner). In pretty mode the inner text sits on its own line, indented (indent+1)*4
// spaces and followed by a comma, and the closing parenthesis is indented indent*4 spaces. At
// indent 0 this gives "Uvo(\n    ...,\n)".
template <class F>
void wrapped(std::string& out, std::string_view name, int indent, bool pretty, F&& inner) {
  out.append(name);
  out += '(';
  if (pretty) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent + 1) * 4, ' ');
    inner(indent + 1);
    out += ",\n";
    out.append(static_cast<std::size_t>(indent) * 4, ' ');
  } else {
    inner(indent);
  }
  out += ')';
}

template <class Direction>
void append_debug(std::string& out, const DirectedMessage<Direction>& m, int indent, bool pretty) {
  wrapped(out, row_name(m.direction()), indent, pretty,
          [&](int inner) { proto::append_debug_text(out, m.message(), {.pretty = pretty}, inner); });
}

template <class Direction>
proto::JsonStatus append_direction_json(const DirectedMessage<Direction>& m, std::string& out) {
  // Produces {"Sensor2App":{...}}, with the direction's row name as the key. On failure, the text
  // already appended stays in out.
  out += "{\"";
  out.append(row_name(m.direction()));
  out += "\":";
  if (auto status = proto::append_json(out, m.message()); !status) return status;
  out += '}';
  return {};
}

}  // namespace

// Indexed by the direction's value, in declaration order.
const Descriptor* message_type(VorakDirection d) noexcept {
  // The order must match VorakDirection's declaration order, because the value indexes this array.
  static const Descriptor* const types[] = {
      vp::UAppToMtr::descriptor(),  vp::UAppToMainStd::descriptor(), vp::UAppToMainPrem::descriptor(),
      vp::UMtrToApp::descriptor(),  vp::UMainToAppStd::descriptor(), vp::UMainToAppPrem::descriptor(),
      vp::UMainToMtr::descriptor(), vp::UMtrToMain::descriptor()};
  return types[static_cast<std::size_t>(d)];
}

const Descriptor* message_type(UvoDirection d) noexcept {
  static const Descriptor* const types[] = {up::AppDongle::descriptor(),       up::DongleApp::descriptor(),
                                            up::AppSensor::descriptor(),       up::SensorApp::descriptor(),
                                            up::AppToControlBox::descriptor(), up::ControlBoxToApp::descriptor()};
  return types[static_cast<std::size_t>(d)];
}

template <class Direction>
DirectedMessage<Direction>::DirectedMessage(Direction direction, std::unique_ptr<Message> message)
    : DirectedMessage(direction, proto::MessagePtr(message.release())) {}

template <class Direction>
DirectedMessage<Direction>::DirectedMessage(Direction direction, proto::MessagePtr message)
    : direction_(direction), message_(std::move(message)) {
  // A null message or a descriptor mismatch panics, so every DirectedMessage holds a message of
  // its direction's type.
  if (!message_ || message_->GetDescriptor() != message_type(direction_))
    panic(fmt::format("message does not match direction {}", row_name(direction_)));
}

template <class Direction>
DirectedMessage<Direction>::DirectedMessage(const DirectedMessage& o)
    : direction_(o.direction_), message_(o.message_->New()) {
  message_->CopyFrom(*o.message_);
}

template <class Direction>
DirectedMessage<Direction>& DirectedMessage<Direction>::operator=(const DirectedMessage& o) {
  // Assignment builds a copy and moves it in; the check skips self-assignment.
  if (this != &o) *this = DirectedMessage(o);
  return *this;
}

// Explicit instantiation: the members of both direction types are defined only in this file.
template class DirectedMessage<VorakDirection>;
template class DirectedMessage<UvoDirection>;

UvoDecodeResult decode_uvo_payload(std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> payload,
                                   const std::shared_ptr<proto::MessagePool>& pool) {
  const auto invalid = [&] { return ParserError(parser_error::InvalidModule{MsgType::Uvo, source, destination}); };
  // Uvo modules are 1..3. The switch key puts the source in the high nibble and the destination in
  // the low one, so source 3 with destination 1 gives 0x31, which is Sensor2App (CtrlBoxToApp
  // while uvo_use_mcu is true). Source 1 with destination 1 (0x11) has its own error.
  if (source < 1 || source > 3 || destination < 1 || destination > 3) return invalid();
  switch (source << 4 | destination) {
    case 0x11: return ParserError(parser_error::InvalidDestinationModule{MsgType::Uvo, destination});
    case 0x12: return decode_payload_as(UvoDirection::App2Dongle, payload, pool);
    case 0x13: return decode_payload_as(uvo_use_mcu() ? UvoDirection::AppToCtrlBox : UvoDirection::App2Sensor, payload, pool);
    case 0x21: return decode_payload_as(UvoDirection::Dongle2App, payload, pool);
    case 0x31: return decode_payload_as(uvo_use_mcu() ? UvoDirection::CtrlBoxToApp : UvoDirection::Sensor2App, payload, pool);
    default: return invalid();
  }
}

VorakDecodeResult decode_vorak_payload(std::uint8_t source, std::uint8_t destination,
                                       std::span<const std::uint8_t> payload,
                                       const std::shared_ptr<proto::MessagePool>& pool) {
  const VorakModule from = vorak_module(source);
  const VorakModule to = vorak_module(destination);
  // A motor board's id (10..253) maps to Mtr but is only accepted as a source. For example, source
  // 3 with destination 20 matches no rule and ends in InvalidModule, while source 20 with
  // destination 3 decodes as Mtr2App.
  const bool to_motor = destination == 2;  // a motor board's own id is no destination
  if (from == VorakModule::App && to_motor) return decode_payload_as(VorakDirection::App2Mtr, payload, pool);
  if (from == VorakModule::App && to == VorakModule::Mcu) return decode_payload_as(VorakDirection::App2McuStd, payload, pool);
  if (from == VorakModule::Mtr && to == VorakModule::App) return decode_payload_as(VorakDirection::Mtr2App, payload, pool);
  if (from == VorakModule::Mcu && to == VorakModule::App) return decode_payload_as(VorakDirection::Mcu2AppStd, payload, pool);
  if (from == VorakModule::Mcu && to_motor) return decode_payload_as(VorakDirection::Mcu2Mtr, payload, pool);
  if (from == VorakModule::Mtr && to == VorakModule::Mcu) return decode_payload_as(VorakDirection::Mtr2Mcu, payload, pool);
  return ParserError(parser_error::InvalidModule{MsgType::Vorak, source, destination});
}

std::string debug_text(const UvoMessage& m, bool pretty) {
  std::string out;
  append_debug(out, m, 0, pretty);
  return out;
}

std::string debug_text(const VorakMessage& m, bool pretty) {
  std::string out;
  append_debug(out, m, 0, pretty);
  return out;
}

std::string debug_text(const ParsedMessage& m, bool pretty) {
  std::string out;
  if (const UvoMessage* u = m.uvo())
    wrapped(out, "Uvo", 0, pretty, [&](int inner) { append_debug(out, *u, inner, pretty); });
  else
    wrapped(out, "Vorak", 0, pretty, [&](int inner) { append_debug(out, *m.vorak(), inner, pretty); });
  return out;
}

proto::JsonStatus to_json(const UvoMessage& m, std::string& out) { return append_direction_json(m, out); }

// Produces {"Uvo":{"Sensor2App":{...}}} or the Vorak equivalent. On failure, out keeps the text
// written so far.
proto::JsonStatus to_json(const ParsedMessage& m, std::string& out) {
  const UvoMessage* u = m.uvo();
  out += u != nullptr ? "{\"Uvo\":" : "{\"Vorak\":";
  if (auto status = u != nullptr ? append_direction_json(*u, out) : append_direction_json(*m.vorak(), out); !status)
    return status;
  out += '}';
  return {};
}

}  // namespace qz
