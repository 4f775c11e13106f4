#include "vorak/device.h"

#include <map>
#include <vector>

#include "modbus/rtu_client.h"
#include "utils/fork.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/process_map.h"
#include "utils/runtime.h"

namespace qz::vorak {
namespace {

constexpr const char* kTarget = "qz_device_sdk::vorak::device_ota";

// A hand: the device of its port and its slave id.
struct HandKey {
  modbus::DeviceKey port;
  std::uint8_t slave = 0;
  auto operator<=>(const HandKey&) const = default;
};
struct Held {
  std::shared_ptr<DeviceEntry> entry;
  std::weak_ptr<modbus::Line> line;  // the line it was last reached through
};

// A forked child starts with no entries: the parent's hold its locks (perhaps taken by threads the
// child does not have) and its callbacks, and are left alone, never destroyed.
struct Registry {
  Registry() { fork::hold_across(m); }
  Mutex m;
  fork::ProcessMap<HandKey, Held, std::map<HandKey, Held>> entries;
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
  {
    // Set and queued together, so two threads' reports are delivered in the order of the states.
    std::lock_guard lk(m_);
    if (state == state_) return;
    state_ = state;
    if (!queue(state)) return;
  }
  drain();
}

void DfuReporter::trigger_progress(float fraction) {
  {
    std::lock_guard lk(m_);
    if (!queue(fraction)) return;
  }
  drain();
}

bool DfuReporter::queue(Report report) {
  queued_.push_back(report);
  return !std::exchange(delivering_, true);
}

void DfuReporter::drain() {
  Report report;
  // A callback that throws leaves the reports after it to the next report.
  struct Thrown {
    DfuReporter& self;
    bool done = false;
    ~Thrown() {
      if (done) return;
      std::lock_guard lk(self.m_);
      self.delivering_ = false;
    }
  } thrown{*this};
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (queued_.empty()) {
        delivering_ = false;
        thrown.done = true;
        return;
      }
      report = queued_.front();
      queued_.pop_front();
    }
    if (const auto* state = std::get_if<DfuState>(&report)) {
      state_cb_.emit(*state);
    } else if (progress_cb_.has()) {
      const float fraction = std::get<float>(report);
      QZ_TRACE(kTarget, "trigger_dfu_progress: {:.2f}%", fraction * 100.0f);
      progress_cb_.emit(fraction);
    }
  }
}

DfuState DfuReporter::state() const {
  std::lock_guard lk(m_);
  return state_;
}

DeviceEntry::DeviceEntry(std::uint8_t slave, asio::any_io_executor ex) : mutex(std::move(ex)) { device.slave_id = slave; }

std::shared_ptr<DeviceEntry> get_or_create_device(const std::shared_ptr<modbus::Line>& line, std::uint8_t slave) {
  auto ex = bridge_runtime().executor();  // not under the registry's lock, which is a leaf
  Registry& r = device_registry();
  // Entries let go of are released after the lock: their callbacks may hold Python callables.
  std::vector<std::shared_ptr<DeviceEntry>> gone;
  std::lock_guard lk(r.m);
  r.entries.sweep([&gone](const HandKey&, const Held& held) {
    if (!held.line.expired()) return false;
    gone.push_back(held.entry);
    return true;
  });
  Held& held = r.entries.find_or_make(
      HandKey{line->device, slave}, [](const HandKey&, const Held&) { return false; },
      [&] { return Held{std::make_shared<DeviceEntry>(slave, std::move(ex)), {}}; });
  held.line = line;
  return held.entry;
}

}  // namespace qz::vorak
