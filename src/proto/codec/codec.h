// The codec of the device schemas: decode, encode, debug text, JSON text and enumeration lookups
// for every message of the hand (qz::vorak_proto) and the sensor kit (qz::uvo_proto).
#pragma once

#include "generated/uvo_proto.pb.h"
#include "generated/vorak_proto.pb.h"
#include "proto/codec/debug_text.h"
#include "proto/codec/decode.h"
#include "proto/codec/encode.h"
#include "proto/codec/json.h"
#include "proto/codec/schema.h"

namespace qz::proto {

// The rows of a generated enumeration type: enum_rows<uvo_proto::Port::Value>().find(v).
template <class E>
const EnumInfo& enum_rows() {
  return enum_info(google::protobuf::GetEnumDescriptor<E>());
}

}  // namespace qz::proto
