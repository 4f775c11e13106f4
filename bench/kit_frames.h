// Kit sample frames for the benchmarks, built with the library's own writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "generated/uvo_proto.pb.h"
#include "proto/codec/codec.h"
#include "proto/msg_builder.h"
#include "utils/crc.h"

namespace qz::bench {

using Bytes = std::vector<std::uint8_t>;

// Deterministic sample bytes.
inline std::string sample_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

// A sensor's frame to the application: "ZUVK" version 2, sensor (3) to app (1).
inline Bytes sensor_frame(const uvo_proto::SensorApp& m) {
  Bytes f = uvo_message_builder().build_frame(proto::encode(m), 1);
  f[8] = 3;
  f[9] = 1;
  const std::uint16_t crc = crc16_modbus(std::span(f).first(f.size() - 2));
  f[f.size() - 2] = static_cast<std::uint8_t>(crc);
  f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

}  // namespace qz::bench
