#include "vorak/device.h"

#include <map>
#include <vector>

#include "utils/fork.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace qz::vorak {
namespace {

constexpr const char* kTarget = "qz_device_sdk::vorak::device_ota";

// A hand: its line, by identity (a line that has gone never matches a new one), and its slave id.
struct HandKey {
  std::weak_ptr<modbus::Line> line;
  std::uint8_t slave = 0;
};
struct HandKeyLess {
  bool operator()(const HandKey& a, const HandKey& b) const noexcept {
    if (a.line.owner_before(b.line)) return true;
    if (b.line.owner_before(a.line)) return false;
    return a.slave < b.slave;
  }
};
using Entries = std::map<HandKey, std::shared_ptr<DeviceEntry>, HandKeyLess>;

// A forked child starts with no entries: the parent's hold its locks (perhaps taken by threads the
// child does not have) and its callbacks, and are left alone, never destroyed.
struct Registry {
  Registry() { fork::hold_across(m); }
  std::mutex m;
  Entries* entries = new Entries();
  fork::Origin origin;
};

Registry& device_registry() {  // DEVICE_REGISTRY
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void DfuReporter::set_callbacks(DfuStateCallback state_cb, DfuProgressCallback progress_cb) {
  // Not under m_: the slots release the callbacks held before after their own locks, and letting
  // go of a Python callable takes the interpreter lock.
  state_cb_.set(std::move(state_cb));
  progress_cb_.set(std::move(progress_cb));
}

void DfuReporter::trigger_state(DfuState state) {
  std::lock_guard lk(m_);
  if (state == state_) return;
  state_ = state;
  state_cb_.emit(state);
}

void DfuReporter::trigger_progress(float fraction) {
  std::lock_guard lk(m_);
  if (!progress_cb_.has()) return;
  QZ_TRACE(kTarget, "trigger_dfu_progress: {:.2f}%", fraction * 100.0f);
  progress_cb_.emit(fraction);
}

DfuState DfuReporter::state() const {
  std::lock_guard lk(m_);
  return state_;
}

DeviceEntry::DeviceEntry(std::uint8_t slave, asio::any_io_executor ex) : mutex(std::move(ex)) { device.slave_id = slave; }

std::shared_ptr<DeviceEntry> get_or_create_device(const std::shared_ptr<modbus::Line>& line, std::uint8_t slave) {
  auto ex = bridge_runtime().executor();  // not under the registry's lock, which is a leaf
  Registry& r = device_registry();
  // The entries of lines that have gone are let go of after the lock: their callbacks may hold
  // Python callables.
  std::vector<std::shared_ptr<DeviceEntry>> gone;
  std::lock_guard lk(r.m);
  if (r.origin.inherited()) {
    r.entries = new Entries();
    r.origin = fork::Origin();
  }
  std::erase_if(*r.entries, [&gone](auto& e) {
    if (!e.first.line.expired()) return false;
    gone.push_back(std::move(e.second));
    return true;
  });
  auto& entry = (*r.entries)[HandKey{line, slave}];
  if (!entry) entry = std::make_shared<DeviceEntry>(slave, std::move(ex));
  return entry;
}

}  // namespace qz::vorak
