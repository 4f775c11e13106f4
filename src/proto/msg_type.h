// The device model a link talks to, and the frame layout each model uses on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/enum_def.h"

namespace qz {

// Declaration order is the order of the Python class attributes; 14 names no model.
#define QZ_MSG_TYPE_ROWS(X)                                                                              \
  X(Talmera, 0) X(Qualbe, 1) X(Dresko, 3) X(DreskoV1_5, 4) X(Fennik, 5) X(FennikV2, 6) X(Gostavel, 2) \
  X(Wopa, 7) X(KEV, 8) X(Sklane, 9) X(Vorak, 10) X(Halvix, 11) X(Uvo, 12) X(Brumo, 13) X(Yentra, 15)  \
  X(Nemi, 16)
QZ_DEFINE_ENUM(MsgType, std::uint8_t, QZ_MSG_TYPE_ROWS)

// How frames of one MsgType look. Version 0 is the hand's "ZwMT" frame (big-endian length, payload
// padded to whole words, big-endian word-wise CRC-32); versions 1 and 2 are "ZUVK" frames
// (little-endian length, little-endian CRC-16/MODBUS).
struct FrameLayout {
  std::array<std::uint8_t, 7> prefix_bytes{};
  std::uint8_t prefix_len = 0;
  std::uint8_t header_len = 0;
  std::uint8_t header_version = 0;

  std::span<const std::uint8_t> prefix() const noexcept { return {prefix_bytes.data(), prefix_len}; }
  std::size_t length_offset() const noexcept { return header_version == 0 ? 6 : prefix_len; }
  // Bytes needed before the length field can be read. Talmera's header length (0) is shorter than
  // its prefix, so the header length alone is not enough.
  std::size_t length_end() const noexcept { return length_offset() + 2; }
  std::size_t trailer_len() const noexcept { return header_version == 0 ? 4 : 2; }
  bool has_modules() const noexcept { return header_version != 1 && header_len >= 8; }
  std::size_t source_offset() const noexcept { return header_len - 3u; }
  std::size_t destination_offset() const noexcept { return header_version == 0 ? header_len - 4u : header_len - 2u; }
};

FrameLayout frame_layout(MsgType type) noexcept;

// Sizes of the frame whose header starts `header` (at least length_end() bytes).
struct FrameSize {
  std::size_t payload_len;
  std::size_t pad_len;
  std::size_t frame_len;
};
FrameSize frame_size(const FrameLayout& layout, std::span<const std::uint8_t> header) noexcept;

// Zero bytes that pad a hand frame of this header and payload length to a whole number of words.
constexpr std::size_t word_padding(std::size_t header_len, std::size_t payload_len) noexcept {
  return (4 - (header_len + payload_len) % 4) % 4;
}

}  // namespace qz
