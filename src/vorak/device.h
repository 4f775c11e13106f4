// The firmware-update registry: one entry per hand, that is per port and slave id (two hands on
// two ports may share a slave id), holding that hand's update state and the callbacks of its latest
// admitted update. The entry's reporter is the one the running transfer reports through, so the
// entry follows the transfer to its end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "callback/slot.h"
#include "proto/vorak/enums.h"
#include "utils/async_mutex.h"
#include "utils/mutex.h"

namespace qz::modbus {
struct Line;
}

namespace qz::vorak {

// Both are called on the threads that report, one report at a time: they must return at once (the
// Python callbacks only queue the report).
using DfuStateCallback = callback::Slot<DfuState>::Target;
using DfuProgressCallback = callback::Slot<float>::Target;

// State changes reach the state callback only when the state changes; every progress report
// reaches the progress callback. Reports are made one at a time, in order, from any thread, and
// never under the reporter's lock: a report made while another thread delivers is delivered by
// that thread, after the ones before it. A state is queued as it is set, so the states arrive in
// the order they were set, and the last to arrive is state().
class DfuReporter {
 public:
  // Replaces the callbacks held before; an empty function reports nowhere.
  void set_callbacks(DfuStateCallback state_cb, DfuProgressCallback progress_cb);
  void trigger_state(DfuState state);
  void trigger_progress(float fraction);
  DfuState state() const;

 private:
  using Report = std::variant<DfuState, float>;
  // Under m_: queues `report`; true when no thread delivers, and the caller is to drain.
  bool queue(Report report);
  // Delivers the queued reports, one at a time and not under m_, until none is left.
  void drain();

  mutable Mutex m_;
  callback::Slot<DfuState> state_cb_;
  callback::Slot<float> progress_cb_;
  DfuState state_ = DfuState::Idle;
  std::deque<Report> queued_;  // made, not yet delivered
  bool delivering_ = false;    // a thread delivers the queued reports
};

struct VorakDevice {
  std::uint8_t slave_id = 0;
  std::shared_ptr<DfuReporter> reporter = std::make_shared<DfuReporter>();
};

// An entry of DEVICE_REGISTRY: an update procedure holds `mutex` from before its admission to its
// return, and takes the line only after it, so a second update of the same hand, through any client
// of the port, waits for the first procedure (not for the transfer it leaves running) and is then
// judged by the state the first one left.
struct DeviceEntry {
  DeviceEntry(std::uint8_t slave, asio::any_io_executor ex);
  AsyncMutex mutex;
  VorakDevice device;
};

// The entry of the hand at `slave` on the port that `line` serves, created on first use. The key is
// the port's device, not the line: whatever the procedure closes and reopens, the hand stays the
// same. Whoever holds an entry holds a line of its port (a procedure its client's, a transfer the
// line it keeps), so an entry whose line has gone is held by nobody: it is let go of then, and the
// callbacks of its last update with it.
std::shared_ptr<DeviceEntry> get_or_create_device(const std::shared_ptr<modbus::Line>& line, std::uint8_t slave);

}  // namespace qz::vorak
