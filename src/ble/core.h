// The internal callback slots of the BLE central: one invoker per kind, installed by the Python
// layer when a callback is registered. The central's tasks raise events through the runners,
// which call whatever invoker is installed, with no lock held during the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ble/types.h"

namespace qz::ble::core {

using AdapterStateInvoker = void (*)(CentralAdapterState state);
using ScanResultInvoker = void (*)(ScanResult result);
using ConnectionStateInvoker = void (*)(const std::string& id, ConnectionState state);
using ReceivedDataInvoker = void (*)(const std::string& id, std::span<const std::uint8_t> data);
using BatteryLevelInvoker = void (*)(const std::string& id, std::uint8_t level);
using DeviceInfoInvoker = void (*)(const std::string& id, BLEDeviceInfo info);

void install_adapter_state(AdapterStateInvoker f);
void install_device_discovered(ScanResultInvoker f);
void install_scan_result(ScanResultInvoker f);
void install_connection_state(ConnectionStateInvoker f);
void install_received_data(ReceivedDataInvoker f);
void install_battery_level(BatteryLevelInvoker f);
void install_device_info(DeviceInfoInvoker f);

void run_adapter_state_callback(CentralAdapterState state);
void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
void run_connection_state_callback(const std::string& id, ConnectionState state);
void run_received_data_callback(const std::string& id, std::span<const std::uint8_t> data);
void run_battery_level_callback(const std::string& id, std::uint8_t level);
void run_device_info_callback(const std::string& id, BLEDeviceInfo info);

bool has_device_discovered_callback();
bool has_scan_result_callback();
bool has_device_info_callback();

void remove_scan_result_callback();

// A run of callbacks on one thread (a burst of notifications) holds whatever the callbacks need
// (the interpreter lock) once: the first callback of the run takes it, the end of the run lets it
// go. Runs nest; the outermost one holds. The holder is installed by the layer that provides the
// invokers, and returns null when it cannot hold (each callback then tries on its own).
using HoldFn = void* (*)();
using ReleaseFn = void (*)(void*);
void install_run_hold(HoldFn hold, ReleaseFn release);
class CallbackRun {
 public:
  CallbackRun() noexcept;
  ~CallbackRun();
  CallbackRun(const CallbackRun&) = delete;
  CallbackRun& operator=(const CallbackRun&) = delete;
};
void remove_device_discovered_callback();

}  // namespace qz::ble::core
