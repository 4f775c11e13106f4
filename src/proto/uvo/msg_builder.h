// Request encoders of the kit: log the request, encode it and frame it for its destination.
#pragma once

#include <cstdint>
#include <vector>

#include "generated/uvo_proto.pb.h"

namespace qz {

struct EncodedRequest {
  std::uint32_t msg_id;  // the request's own msg_id
  std::vector<std::uint8_t> frame;
};

EncodedRequest encode_app_to_dongle(const uvo_proto::AppDongle& request);      // to the dongle (2)
EncodedRequest encode_app_to_sensor(const uvo_proto::AppSensor& request);      // to the sensor (3)
EncodedRequest encode_app_to_mcu(const uvo_proto::AppToControlBox& request);   // to the control box (3)

}  // namespace qz
