/*
 * Encodes a UAppToMtr request as a protobuf payload, logs it as JSON at debug level, and wraps the
 * payload in a frame from vorak_message_builder.
 */
#include "proto/vorak/msg_builder.h"

#include "proto/codec/codec.h"
#include "proto/msg_builder.h"
#include "utils/log.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::proto::vorak::msg_builder::vorak_msg_builder";

}  // namespace

std::vector<std::uint8_t> encode_app_to_mtr(const vorak_proto::UAppToMtr& request, std::uint8_t module_id) {
  QZ_DEBUG(kTarget, "encode_app_to_mtr: {}", [&] {
    auto json = proto::to_json(request);
    // A request that cannot be turned into JSON is logged as an empty string; the encoding goes
    // ahead regardless.
    return json ? std::move(json).value() : std::string();
  }());
  const std::vector<std::uint8_t> payload = proto::encode(request);
  // A module id below 10 falls back to kVorakMotorModule: the 3 passed by
  // encode_default_app_to_mtr is replaced, while 12 is kept.
  return vorak_message_builder().build_frame(payload, module_id >= 10 ? module_id : kVorakMotorModule);
}

std::vector<std::uint8_t> encode_default_app_to_mtr() { return encode_app_to_mtr(vorak_proto::UAppToMtr(), 3); }

}  // namespace qz
