// The decoded content of one verified frame: which way it travelled and the top-level protobuf
// message of that direction, owned on the heap so the value that travels through a parser's
// broadcast channel stays small. Also the payload decoders that build it, its debug text and its
// JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/codec/codec.h"
#include "proto/codec/message_pool.h"
#include "proto/parser_error.h"
#include "utils/enum_def.h"

namespace qz {

// The logger of the devices' messages: their decoding, their message streams, and what the kit's
// answers lose on their way to Python.
inline constexpr std::string_view kMessageTarget = "qz_device_sdk::proto::enums";

#define QZ_VORAK_DIRECTION_ROWS(X) \
  X(App2Mtr, 0) X(App2McuStd, 1) X(App2McuPrem, 2) X(Mtr2App, 3) X(Mcu2AppStd, 4) X(Mcu2AppPrem, 5) X(Mcu2Mtr, 6) X(Mtr2Mcu, 7)
QZ_DEFINE_ENUM(VorakDirection, std::uint8_t, QZ_VORAK_DIRECTION_ROWS)

#define QZ_UVO_DIRECTION_ROWS(X) \
  X(App2Dongle, 0) X(Dongle2App, 1) X(App2Sensor, 2) X(Sensor2App, 3) X(AppToCtrlBox, 4) X(CtrlBoxToApp, 5)
QZ_DEFINE_ENUM(UvoDirection, std::uint8_t, QZ_UVO_DIRECTION_ROWS)

// The top-level message type that each direction carries.
const proto::pb::Descriptor* message_type(VorakDirection direction) noexcept;
const proto::pb::Descriptor* message_type(UvoDirection direction) noexcept;

// A direction with the message it owns. Copies are deep; the message is never changed.
template <class Direction>
class DirectedMessage {
 public:
  // The message must be of the direction's type (a Panic otherwise).
  DirectedMessage(Direction direction, std::unique_ptr<proto::pb::Message> message);
  DirectedMessage(Direction direction, proto::MessagePtr message);
  DirectedMessage(const DirectedMessage& other);
  DirectedMessage& operator=(const DirectedMessage& other);
  DirectedMessage(DirectedMessage&&) noexcept = default;
  DirectedMessage& operator=(DirectedMessage&&) noexcept = default;

  Direction direction() const noexcept { return direction_; }
  const proto::pb::Message& message() const noexcept { return *message_; }
  // The message as T when the direction carries a T, else nullptr.
  template <class T>
  const T* get() const noexcept {
    static const proto::pb::Descriptor* const type = T::descriptor();  // asked once, not per message
    return message_type(direction_) == type ? static_cast<const T*>(message_.get()) : nullptr;
  }

 private:
  Direction direction_;
  proto::MessagePtr message_;
};

using VorakMessage = DirectedMessage<VorakDirection>;
using UvoMessage = DirectedMessage<UvoDirection>;

extern template class DirectedMessage<VorakDirection>;
extern template class DirectedMessage<UvoDirection>;

class ParsedMessage {
 public:
  ParsedMessage(UvoMessage m) : v_(std::move(m)) {}
  ParsedMessage(VorakMessage m) : v_(std::move(m)) {}

  const UvoMessage* uvo() const noexcept { return std::get_if<UvoMessage>(&v_); }
  const VorakMessage* vorak() const noexcept { return std::get_if<VorakMessage>(&v_); }

 private:
  std::variant<UvoMessage, VorakMessage> v_;
};

// Payload decoders: the module pair picks the direction, the payload decodes as its message. With a
// pool the message is one of its reused ones.
using UvoDecodeResult = Result<UvoMessage, ParserError>;
using VorakDecodeResult = Result<VorakMessage, ParserError>;
UvoDecodeResult decode_uvo_payload(std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> payload,
                                   const std::shared_ptr<proto::MessagePool>& pool = nullptr);
VorakDecodeResult decode_vorak_payload(std::uint8_t source, std::uint8_t destination,
                                       std::span<const std::uint8_t> payload,
                                       const std::shared_ptr<proto::MessagePool>& pool = nullptr);

// "Vorak(Mtr2App(UMtrToApp { ... }))"; `pretty` gives the multi-line form.
std::string debug_text(const ParsedMessage& message, bool pretty = false);
std::string debug_text(const UvoMessage& message, bool pretty = false);
std::string debug_text(const VorakMessage& message, bool pretty = false);

// {"Uvo":{"Sensor2App":{...}}}. Appends to `out`; on failure the bytes appended so far stay and
// callers discard them.
proto::JsonStatus to_json(const ParsedMessage& message, std::string& out);
// {"Sensor2App":{...}}, the kit direction object without the family key.
proto::JsonStatus to_json(const UvoMessage& message, std::string& out);

}  // namespace qz
