/*
 * Writes outgoing frames. The constructor picks the header version and prefix for a MsgType, and
 * build_frame lays out prefix, header fields, payload and checksum in that version's format. There
 * are two builders, one per frame family; each is a function-local static, created on first use
 * and then shared.
 */
#include "proto/msg_builder.h"

#include "utils/crc.h"
#include "utils/log.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::proto::msg_builder";

}  // namespace

MessageBuilder::MessageBuilder(MsgType type) : type_(type) {
  std::uint8_t project_id;
  // Only Halvix and Uvo get the six-byte version-2 prefix, whose last byte is the type's own
  // value. Every other type, not just Vorak, is built as a hand frame and logged with Vorak's
  // project id.
  if (type == MsgType::Halvix || type == MsgType::Uvo) {
    project_id = static_cast<std::uint8_t>(type);
    version_ = 2;
    prefix_ = {'Z', 'U', 'V', 'K', 0x02, project_id};
    prefix_len_ = 6;
  } else {
    project_id = static_cast<std::uint8_t>(MsgType::Vorak);
    version_ = 0;
    prefix_ = {'Z', 'w', 'M', 'T'};
    prefix_len_ = 4;
  }
  QZ_DEBUG(kTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {::x}", type, project_id,
           version_, header_prefix());
}

std::vector<std::uint8_t> MessageBuilder::build_frame(std::span<const std::uint8_t> payload,
                                                      std::uint8_t destination) const {
  // The length field holds 16 bits, which is where the limit of 65535 payload bytes comes from.
  const auto len = static_cast<std::uint16_t>(payload.size());
  std::vector<std::uint8_t> f(header_prefix().begin(), header_prefix().end());
  if (version_ == 0) {
    // The hand frame's 4-byte prefix plus destination, module and big-endian length make an 8-byte
    // header. For example, a 5-byte payload gets (4 - 13 % 4) % 4 = 3 zero bytes, so the CRC-32
    // covers whole words.
    const std::size_t pad = word_padding(8, payload.size());
    f.reserve(8 + payload.size() + pad + 4);
    f.insert(f.end(), {destination, kVorakAppModule, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), pad, 0);
    // The CRC-32 covers everything written so far, including header and padding, and is appended
    // high byte first.
    const std::uint32_t crc = crc32_words(f);
    f.insert(f.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                       static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    return f;
  }
  // The kit frame's 6-byte prefix, little-endian length, application module, destination and
  // reserved byte make an 11-byte header. The CRC-16/MODBUS over header and payload follows, low
  // byte first.
  f.reserve(11 + payload.size() + 2);
  f.insert(f.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), kAppModule, destination, reserved_});
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint16_t crc = crc16_modbus(f);
  f.insert(f.end(), {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)});
  return f;
}

const MessageBuilder& uvo_message_builder() {
  static const MessageBuilder builder(MsgType::Uvo);
  return builder;
}

const MessageBuilder& vorak_message_builder() {
  static const MessageBuilder builder(MsgType::Vorak);
  return builder;
}

bool uvo_use_mcu() noexcept {
  static const bool use_mcu = false;
  return use_mcu;
}

}  // namespace qz
