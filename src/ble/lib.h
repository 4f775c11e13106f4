// The BLE central: the process's one adapter, its event listener, scan control, connections and
// their notification tasks. Every operation runs on the central's worker (one worker of RUNTIME,
// where its bus connection lives), so the central's own state needs no locks beyond CENTRAL's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "utils/result.h"

namespace qz::ble {

// The worker every operation of the central runs on.
asio::any_io_executor central_executor();

// Each resolves to success whatever BlueZ did (what happened is told by records and callbacks);
// start_scan fails only for a text that is no UUID.
asio::awaitable<Status> init_adapter();
asio::awaitable<Status> start_scan(std::vector<std::string> with_uuids);
asio::awaitable<Status> stop_scan();
asio::awaitable<Status> connect_ble(std::string id);
asio::awaitable<Status> disconnect_ble(std::string id);

// How long a connection waits for its services (30 s; tests shorten it).
void set_services_resolved_limit(std::chrono::milliseconds limit);

// What a manufacturer-data advertisement says about the maker's devices.
struct AdvertisedState {
  std::uint8_t battery_level = 0;
  bool is_in_pairing_mode = false;
  bool no_manufacturer_data = false;  // neither company id (or none at all)
};
AdvertisedState read_manufacturer_data(bool is_tlvo, bool is_qualbe,
                                       const std::map<std::uint16_t, std::vector<std::uint8_t>>& data);

}  // namespace qz::ble
