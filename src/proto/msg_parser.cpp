/*
 * Links a FrameReader to message publishing. receive_data feeds bytes to the reader with the
 * parser itself as the sink. on_frame decodes each verified payload according to the parser's type
 * and sends it, tagged with the device id, on the broadcast channel shared by every copy. Decoded
 * messages are drawn from the shared pool.
 */
#include "proto/msg_parser.h"

#include "utils/log.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::proto::msg_parser";

}  // namespace

MessageParser::MessageParser(std::string device_id, MsgType type)
    : device_id_(std::move(device_id)),
      reader_(type),
      sender_(broadcast::open<DeviceMessage>(kChannelSlots)),
      pool_(proto::MessagePool::create()),
      stream_slot_(std::make_shared<MessageStreamSlot>()) {
  QZ_DEBUG(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {::x}", type,
           static_cast<unsigned>(type), reader_.layout().header_version, reader_.layout().prefix());
}

void MessageParser::receive_data(std::span<const std::uint8_t> data) { reader_.receive(data, *this); }

std::optional<ParserError> MessageParser::on_frame(const FrameView& frame) {
  // Uvo frames go to the kit decoder, and every other type that reaches here is decoded as a hand
  // frame. Any error returned makes the reader drop the frame and resynchronise.
  if (msg_type() == MsgType::Uvo) {
    auto decoded = decode_uvo_payload(frame.source, frame.destination, frame.payload, pool_);
    if (!decoded) return std::move(decoded).error();
    // Kit messages are published without a JSON check.
    sender_.send(DeviceMessage{device_id_, ParsedMessage(std::move(decoded).value())});
    return std::nullopt;
  }
  auto decoded = decode_vorak_payload(frame.source, frame.destination, frame.payload, pool_);
  if (!decoded) return std::move(decoded).error();
  ParsedMessage message(std::move(decoded).value());
  // Hand messages are rendered once whatever the log level: one that cannot be written as JSON
  // is dropped here rather than failing every consumer later.
  std::string json;
  json.reserve(128);
  // A message that fails to render returns JsonError, so it is never published and never logged.
  if (auto status = to_json(message, json); !status) return ParserError(parser_error::JsonError{std::move(status).error()});
  QZ_DEBUG(kTarget, "Decoded message: {}", json);
  sender_.send(DeviceMessage{device_id_, std::move(message)});
  return std::nullopt;
}

}  // namespace qz
