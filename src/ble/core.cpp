/*
 * Keeps the one process-wide Events object and the helpers around it. events() builds it on first
 * use and never frees it, pause_scan_events pauses each slot whose row's source is scan, and the
 * two run_ helpers log an event, then post its emit into the given lane.
 */
#include "ble/core.h"

#include "utils/log.h"

namespace qz::ble::core {
namespace {

constexpr const char* kTarget = "qz_device_sdk::ble::core";

}  // namespace

Events& events() {
  static auto* e = new Events();  // never destroyed (see callback::ProcessWide)
  return *e;
}

void pause_scan_events() {
// Expands to one if constexpr per row, so pause() is compiled in only for the scan rows.
#define QZ_BLE_PAUSE_(name, source, ...) \
  if constexpr (Source::source == Source::scan) events().name.pause();
  QZ_BLE_EVENTS(QZ_BLE_PAUSE_)
#undef QZ_BLE_PAUSE_
}

void run_adapter_state_callback(callback::Lane& lane, CentralAdapterState state) {
  QZ_INFO(kTarget, "run_adapter_state_callback: {}", row_name(state));
  // With no adapter-state target, the event is logged as an error and dropped; connection-state
  // events are posted without this check.
  if (!events().adapter_state.has()) {
    QZ_ERROR(kTarget, "Adapter state callback is not set");
    return;
  }
  callback::post_emit(lane, events().adapter_state, 0, state);
}

void run_connection_state_callback(callback::Lane& lane, const std::string& id, ConnectionState state) {
  QZ_DEBUG(kTarget, "run_connection_state_callback: {}, {}", id, row_name(state));
  callback::post_emit(lane, events().connection_state, id.size(), id, state);
}

}  // namespace qz::ble::core
