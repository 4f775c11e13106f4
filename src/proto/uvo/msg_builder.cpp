/*
 * Turns kit requests into wire frames. Each public encoder logs the request as JSON under kTarget,
 * then calls encode. encode serialises the message and passes the bytes to the shared
 * uvo_message_builder, which frames them for a destination module. It returns the frame together
 * with the request's own msg_id.
 */
#include "proto/uvo/msg_builder.h"

#include "proto/codec/codec.h"
#include "proto/msg_builder.h"
#include "utils/log.h"

namespace qz {
namespace {

// This is the log target for every request these encoders record.
constexpr const char* kTarget = "qz_device_sdk::proto::uvo::msg_builder::uvo_msg_builder";

// If JSON conversion fails, the log line shows an empty message and encoding still goes ahead.
std::string json_or_empty(const proto::pb::Message& m) {
  auto json = proto::to_json(m);
  return json ? std::move(json).value() : std::string();
}

template <class Request>
EncodedRequest encode(const Request& request, std::uint8_t destination) {
  const std::vector<std::uint8_t> payload = proto::encode(request);
  // The msg_id is read from the request itself and returned with the frame, so the caller does not
  // have to track it separately.
  return {request.msg_id(), uvo_message_builder().build_frame(payload, destination)};
}

}  // namespace

EncodedRequest encode_app_to_dongle(const uvo_proto::AppDongle& request) {
  QZ_INFO(kTarget, "encode_app_to_dongle, msg: {}", json_or_empty(request));
  // Module 2 is the dongle.
  return encode(request, 2);
}

EncodedRequest encode_app_to_sensor(const uvo_proto::AppSensor& request) {
  QZ_INFO(kTarget, "encode_app_to_sensor, {}", json_or_empty(request));
  // The sensor is addressed as module 3.
  return encode(request, 3);
}

EncodedRequest encode_app_to_mcu(const uvo_proto::AppToControlBox& request) {
  QZ_INFO(kTarget, "encode_app_to_mcu, msg: {}", json_or_empty(request));
  // The control box is also module 3, the same destination as the sensor.
  return encode(request, 3);
}

}  // namespace qz
