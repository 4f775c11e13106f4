#include "vorak/device.h"

#include <map>

#include "utils/log.h"
#include "utils/runtime.h"

namespace qz::vorak {
namespace {

constexpr const char* kTarget = "qz_device_sdk::vorak::device_ota";

struct Registry {
  std::mutex m;
  std::map<std::uint8_t, std::shared_ptr<DeviceEntry>> entries;
};

Registry& device_registry() {  // DEVICE_REGISTRY
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void DfuReporter::set_callbacks(DfuStateCallback state_cb, DfuProgressCallback progress_cb) {
  // The callbacks held before go after the lock is released: letting go of a Python callable
  // takes the interpreter lock.
  {
    std::lock_guard lk(m_);
    std::swap(state_cb_, state_cb);
    std::swap(progress_cb_, progress_cb);
  }
}

void DfuReporter::trigger_state(DfuState state) {
  std::lock_guard lk(m_);
  if (state == state_) return;
  state_ = state;
  if (state_cb_) state_cb_(state);
}

void DfuReporter::trigger_progress(float fraction) {
  std::lock_guard lk(m_);
  if (!progress_cb_) return;
  QZ_TRACE(kTarget, "trigger_dfu_progress: {:.2f}%", fraction * 100.0f);
  progress_cb_(fraction);
}

DfuState DfuReporter::state() const {
  std::lock_guard lk(m_);
  return state_;
}

DeviceEntry::DeviceEntry(std::uint8_t slave) : mutex(bridge_runtime().executor()) { device.slave_id = slave; }

std::shared_ptr<DeviceEntry> get_or_create_device(std::uint8_t slave) {
  Registry& r = device_registry();
  std::lock_guard lk(r.m);
  auto& entry = r.entries[slave];
  if (!entry) entry = std::make_shared<DeviceEntry>(slave);
  return entry;
}

}  // namespace qz::vorak
