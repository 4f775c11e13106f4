#include "vorak/config.h"

#include <mutex>

#include "utils/panic.h"

namespace qz::vorak {
namespace {

struct Shared {
  std::mutex m;
  HandConfig config;
};

Shared& hand_config() {
  static Shared s;  // HAND_CONFIG
  return s;
}

std::uint8_t fw_type() { return HandConfig::read().fw_type; }

}  // namespace

HandConfig HandConfig::read() {
  Shared& s = hand_config();
  std::lock_guard lk(s.m);
  return s.config;
}

void HandConfig::store(std::uint8_t type) {
  Shared& s = hand_config();
  std::lock_guard lk(s.m);
  s.config.fw_type = type;
}

void HandConfig::is_modbus() {
  if (fw_type() == kFwRs485Protobuf) panic("assertion failed: Self::is_modbus()");
}

void HandConfig::assert_modbus_v1() {
  if (!is_modbus_v1()) panic("assertion failed: Self::is_modbus_v1()");
}

void HandConfig::assert_modbus_v2() {
  if (!is_modbus_v2()) panic("assertion failed: Self::is_modbus_v2()");
}

bool HandConfig::is_modbus_v1() {
  const std::uint8_t t = fw_type();
  return t == kFwV1Standard || t == kFwV1Touch;
}

bool HandConfig::is_modbus_v2() { return fw_type() == kFwV2Standard; }

bool HandConfig::is_modbus_v1_touch() { return fw_type() == kFwV1Touch; }

}  // namespace qz::vorak
