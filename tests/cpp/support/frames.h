// Frames of any layout written straight from the layout rules, so tests do not depend on the
// library's own writers; and a sink that records what a frame reader hands on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/frame_reader.h"
#include "proto/msg_type.h"
#include "utils/crc.h"

namespace qz::testing {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec make_frame(MsgType type, std::uint8_t source, std::uint8_t destination, const ByteVec& payload) {
  const FrameLayout l = frame_layout(type);
  ByteVec f(l.prefix().begin(), l.prefix().end());
  const auto n = static_cast<std::uint16_t>(payload.size());
  switch (l.header_version) {
    case 0: {
      f.insert(f.end(), {destination, source, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
      f.insert(f.end(), payload.begin(), payload.end());
      while (f.size() % 4 != 0) f.push_back(0);
      const std::uint32_t c = crc32_words(f);
      f.insert(f.end(), {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                         static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
      return f;
    }
    case 1:
      f.insert(f.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
      break;
    default:
      f.insert(f.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), source, destination, 0x00});
      break;
  }
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint16_t c = crc16_modbus(f);
  f.insert(f.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
  return f;
}

inline ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SeenFrame {
  std::uint8_t source;
  std::uint8_t destination;
  ByteVec payload;
  bool operator==(const SeenFrame&) const = default;
};

// Records every frame handed on, except those from `refused_source`, which it refuses the way a
// decoder refuses a module pair that names no direction.
class RecordingSink : public FrameSink {
 public:
  std::optional<ParserError> on_frame(const FrameView& f) override {
    if (refused_source && f.source == *refused_source)
      return parser_error::InvalidModule{MsgType::Uvo, f.source, f.destination};
    frames.push_back({f.source, f.destination, ByteVec(f.payload.begin(), f.payload.end())});
    return std::nullopt;
  }
  std::vector<SeenFrame> frames;
  std::optional<std::uint8_t> refused_source;
};

}  // namespace qz::testing
