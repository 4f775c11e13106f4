// Frame writers. Two process-wide builders exist, one for kit frames and one for hand frames;
// the request encoders frame their payloads with them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/msg_type.h"

namespace qz {

inline constexpr std::uint8_t kAppModule = 1;       // the application, in kit frames
inline constexpr std::uint8_t kVorakAppModule = 3;  // the application, in hand frames
inline constexpr std::uint8_t kVorakMotorModule = 2;

class MessageBuilder {
 public:
  // Halvix and Uvo get version-2 kit frames; every other type gets hand frames.
  explicit MessageBuilder(MsgType type);

  // The whole frame for `payload` (at most 65535 bytes) sent from the application to `destination`.
  std::vector<std::uint8_t> build_frame(std::span<const std::uint8_t> payload, std::uint8_t destination) const;

  MsgType msg_type() const noexcept { return type_; }
  std::uint8_t header_version() const noexcept { return version_; }
  std::span<const std::uint8_t> header_prefix() const noexcept { return {prefix_.data(), prefix_len_}; }

 private:
  MsgType type_;
  std::uint8_t version_;
  std::array<std::uint8_t, 6> prefix_{};
  std::uint8_t prefix_len_;
  std::uint8_t reserved_ = 0;
};

const MessageBuilder& uvo_message_builder();    // UVO_MESSAGE_BUILDER
const MessageBuilder& vorak_message_builder();  // VORAK_MESSAGE_BUILDER

// UVO_USE_MCU: address the kit's module 3 as its control box instead of its sensor. Always false.
bool uvo_use_mcu() noexcept;

}  // namespace qz
