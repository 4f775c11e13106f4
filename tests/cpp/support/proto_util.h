// Helpers for the codec tests: hex byte strings and messages written in protobuf text format.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/text_format.h>

#include "proto/codec/codec.h"

namespace qz::proto::testing {

// "0A 02 08 01" -> bytes; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A fresh message of the named type ("uvo_proto.SensorApp"), filled from text format.
inline std::unique_ptr<google::protobuf::Message> make(std::string_view type, std::string_view text = "") {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("qz." + std::string(type));
  if (d == nullptr) throw std::invalid_argument("no message type " + std::string(type));
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), m.get())) {
    throw std::invalid_argument("bad text format for " + std::string(type) + ": " + std::string(text));
  }
  return m;
}

}  // namespace qz::proto::testing
