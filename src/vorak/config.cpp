/*
 * Keeps the process-wide firmware type in a lazily built static behind a mutex and answers the
 * gates from it. Every gate goes through HandConfig::read, so each check takes the lock once and
 * sees the latest stored type.
 */
#include "vorak/config.h"

#include <mutex>

#include "utils/fork.h"
#include "utils/mutex.h"
#include "utils/panic.h"

namespace qz::vorak {
namespace {

struct Shared {
  Shared() { fork::hold_across(m); }
  Mutex m;
  HandConfig config;
};

Shared& hand_config() {
  // Built on first use; C++ makes the initialization of a function-local static happen exactly
  // once, even across threads.
  static Shared s;  // HAND_CONFIG
  return s;
}

VorakFirmwareType current() { return HandConfig::read().fw_type; }

}  // namespace

HandConfig HandConfig::read() {
  Shared& s = hand_config();
  std::lock_guard lk(s.m);
  return s.config;
}

void HandConfig::store(VorakFirmwareType type) {
  Shared& s = hand_config();
  std::lock_guard lk(s.m);
  s.config.fw_type = type;
}

void HandConfig::assert_modbus() {
  // Passes for every type except RS485Protobuf, so V2Standard passes too.
  if (current() == VorakFirmwareType::RS485Protobuf) panic("assertion failed: Self::is_modbus()");
}

void HandConfig::assert_modbus_v1() {
  if (!is_modbus_v1()) panic("assertion failed: Self::is_modbus_v1()");
}

void HandConfig::assert_modbus_v2() {
  if (!is_modbus_v2()) panic("assertion failed: Self::is_modbus_v2()");
}

bool HandConfig::is_modbus_v1() {
  const VorakFirmwareType t = current();
  // The default V1Touch counts as V1, so V1 gates pass until init_config stores another type.
  return t == VorakFirmwareType::V1Standard || t == VorakFirmwareType::V1Touch;
}

bool HandConfig::is_modbus_v2() { return current() == VorakFirmwareType::V2Standard; }

bool HandConfig::is_modbus_v1_touch() { return current() == VorakFirmwareType::V1Touch; }

}  // namespace qz::vorak
