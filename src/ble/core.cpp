#include "ble/core.h"

#include <atomic>
#include <utility>

#include "utils/log.h"

namespace qz::ble::core {
namespace {

constexpr const char* kTarget = "qz_device_sdk::ble::core";

// Invokers keep no state: a slot is one atomic function pointer, copied out before the call.
std::atomic<AdapterStateInvoker> g_adapter_state{nullptr};
std::atomic<ScanResultInvoker> g_device_discovered{nullptr};
std::atomic<ScanResultInvoker> g_scan_result{nullptr};
std::atomic<ConnectionStateInvoker> g_connection_state{nullptr};
std::atomic<ReceivedDataInvoker> g_received_data{nullptr};
std::atomic<BatteryLevelInvoker> g_battery_level{nullptr};
std::atomic<DeviceInfoInvoker> g_device_info{nullptr};

std::atomic<HoldFn> g_hold{nullptr};
std::atomic<ReleaseFn> g_release{nullptr};

}  // namespace

namespace {

thread_local int t_run_depth = 0;
thread_local void* t_run_token = nullptr;
thread_local ReleaseFn t_run_release = nullptr;

// Inside a run, the first callback takes the hold for the rest of the run.
void hold_for_run() {
  if (t_run_depth == 0 || t_run_token) return;
  if (HoldFn hold = g_hold.load()) {
    t_run_release = g_release.load();
    t_run_token = hold();
  }
}

}  // namespace

void install_run_hold(HoldFn hold, ReleaseFn release) {
  g_release.store(release);
  g_hold.store(hold);
}

CallbackRun::CallbackRun() noexcept { ++t_run_depth; }

CallbackRun::~CallbackRun() {
  if (--t_run_depth == 0 && t_run_token) t_run_release(std::exchange(t_run_token, nullptr));
}

void install_adapter_state(AdapterStateInvoker f) { g_adapter_state.store(f); }
void install_device_discovered(ScanResultInvoker f) { g_device_discovered.store(f); }
void install_scan_result(ScanResultInvoker f) { g_scan_result.store(f); }
void install_connection_state(ConnectionStateInvoker f) { g_connection_state.store(f); }
void install_received_data(ReceivedDataInvoker f) { g_received_data.store(f); }
void install_battery_level(BatteryLevelInvoker f) { g_battery_level.store(f); }
void install_device_info(DeviceInfoInvoker f) { g_device_info.store(f); }

void run_adapter_state_callback(CentralAdapterState state) {
  QZ_INFO(kTarget, "run_adapter_state_callback: {}", row_name(state));
  if (auto f = g_adapter_state.load())
    f(state);
  else
    QZ_ERROR(kTarget, "Adapter state callback is not set");
}

void run_device_discovered_callback(ScanResult result) {
  if (auto f = g_device_discovered.load()) f(std::move(result));
}

void run_scan_result_callback(ScanResult result) {
  if (auto f = g_scan_result.load()) f(std::move(result));
}

void run_connection_state_callback(const std::string& id, ConnectionState state) {
  QZ_DEBUG(kTarget, "run_connection_state_callback: {}, {}", id, row_name(state));
  if (auto f = g_connection_state.load()) f(id, state);
}

void run_received_data_callback(const std::string& id, std::span<const std::uint8_t> data) {
  if (auto f = g_received_data.load()) {
    hold_for_run();
    f(id, data);
  }
}

void run_battery_level_callback(const std::string& id, std::uint8_t level) {
  if (auto f = g_battery_level.load()) {
    hold_for_run();
    f(id, level);
  }
}

void run_device_info_callback(const std::string& id, BLEDeviceInfo info) {
  if (auto f = g_device_info.load()) f(id, std::move(info));
}

bool has_device_discovered_callback() { return g_device_discovered.load() != nullptr; }
bool has_scan_result_callback() { return g_scan_result.load() != nullptr; }
bool has_device_info_callback() { return g_device_info.load() != nullptr; }

void remove_scan_result_callback() { g_scan_result.store(nullptr); }
void remove_device_discovered_callback() { g_device_discovered.store(nullptr); }

}  // namespace qz::ble::core
