/*
 * Maps each MsgType to the layout of its frames on the wire, and reads a frame's payload, padding
 * and total length from its header. frame_size needs at least length_end() header bytes.
 */
#include "proto/msg_type.h"

namespace qz {

FrameLayout frame_layout(MsgType type) noexcept {
  const auto t = static_cast<std::uint8_t>(type);
  switch (type) {
    case MsgType::Vorak:
      return {{'Z', 'w', 'M', 'T'}, 4, 8, 0};
    case MsgType::Halvix:
    case MsgType::Uvo:
      return {{'Z', 'U', 'V', 'K', 0x02, t}, 6, 11, 2};
    case MsgType::Gostavel:
    case MsgType::Wopa:
    case MsgType::KEV:
    case MsgType::Sklane:
    case MsgType::Brumo:
    case MsgType::Yentra:
    case MsgType::Nemi:
      // The extra 0x01 prefix byte makes these headers 12 bytes long.
      return {{'Z', 'U', 'V', 'K', 0x02, t, 0x01}, 7, 12, 2};
    case MsgType::Qualbe:
    case MsgType::Dresko:
    case MsgType::DreskoV1_5:
    case MsgType::Fennik:
    case MsgType::FennikV2:
      return {{'Z', 'U', 'V', 'K', 0x01, t}, 6, 8, 1};
    case MsgType::Talmera:
      break;
  }
  // Talmera, and any value outside the listed cases, gets a prefix with no model byte and a header
  // length of 0.
  return {{'Z', 'U', 'V', 'K', 0x00, 0x00}, 6, 0, 0};
}

FrameSize frame_size(const FrameLayout& layout, std::span<const std::uint8_t> header) noexcept {
  const std::size_t at = layout.length_offset();
  FrameSize s{};
  if (layout.header_version == 0) {
    // Version 0 reads a big-endian length at offset 6 and pads: header 8 with payload 5 gives pad
    // 3 and a frame of 8+5+3+4 = 20.
    s.payload_len = std::size_t{header[at]} << 8 | header[at + 1];
    s.pad_len = word_padding(layout.header_len, s.payload_len);
  } else {
    // Versions 1 and 2 read a little-endian length at the end of the prefix and add no padding.
    // For Uvo, length bytes 0x10 0x00 give a frame of 11+16+2 = 29.
    s.payload_len = std::size_t{header[at]} | std::size_t{header[at + 1]} << 8;
    s.pad_len = 0;
  }
  s.frame_len = layout.header_len + s.payload_len + s.pad_len + layout.trailer_len();
  return s;
}

}  // namespace qz
