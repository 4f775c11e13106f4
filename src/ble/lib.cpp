#include "ble/lib.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ble/bluez.h"
#include "ble/core.h"
#include "ble/uuid.h"
#include "callback/lane.h"
#include "utils/async_mutex.h"
#include "utils/debug_text.h"
#include "utils/fork.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/runtime.h"
#include "utils/threads.h"
#include "utils/utf8.h"

namespace qz::ble {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "qz_device_sdk::ble::lib";

constexpr Uuid kTlvoService = {{0x0d, 0x74, 0x00, 0x01, 0xd2, 0x6f, 0x4d, 0xbb, 0x95, 0xe8, 0xa4, 0xf5, 0xc5, 0x5c,
                                0x57, 0xa9}};
constexpr Uuid kQualbeService = {{0x4d, 0xe5, 0x00, 0x01, 0xa2, 0x0c, 0xae, 0x01, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13,
                                  0x00, 0x02}};
constexpr std::uint16_t kCompanyFirst = 0x555A;
constexpr std::uint16_t kCompanySecond = 0x5A55;

// The services whose characteristics carry the device's data, and the data characteristics.
constexpr Uuid kAcceptedServices[] = {
    kTlvoService,
    {{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x01, 0xae, 0x0b, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
    {{0x4d, 0xe5, 0x00, 0x01, 0xa2, 0x0c, 0xae, 0x0c, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
    kQualbeService,
};
constexpr Uuid kDataCharacteristics[] = {
    {{0x0d, 0x74, 0x00, 0x03, 0xd2, 0x6f, 0x4d, 0xbb, 0x95, 0xe8, 0xa4, 0xf5, 0xc5, 0x5c, 0x57, 0xa9}},
    {{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x03, 0xae, 0x0b, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
    {{0x4d, 0xe5, 0x00, 0x03, 0xa2, 0x0c, 0xae, 0x0c, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
    {{0x4d, 0xe5, 0x00, 0x03, 0xa2, 0x0c, 0xae, 0x01, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
};
constexpr Uuid kBatteryLevel = Uuid::sig(0x2A19);
struct InfoField {
  std::uint16_t sig;
  const char* name;
  std::string BLEDeviceInfo::*field;
};
const InfoField kDeviceInformation[] = {
    {0x2A29, "Manufacturer Name String", &BLEDeviceInfo::manufacturer},
    {0x2A24, "Model Number String", &BLEDeviceInfo::model},
    {0x2A25, "Serial Number String", &BLEDeviceInfo::serial},
    {0x2A27, "Hardware Revision String", &BLEDeviceInfo::hardware},
    {0x2A26, "Firmware Revision String", &BLEDeviceInfo::firmware},
};

constexpr std::uint8_t kWriteWithoutResponse = 0x04, kWrite = 0x08, kNotify = 0x10;

template <class Range>
bool contains(const Range& r, const Uuid& u) {
  for (const Uuid& x : r)
    if (x == u) return true;
  return false;
}

std::string bytes_text(std::span<const std::uint8_t> v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

struct AdapterHandle {
  std::shared_ptr<Bluez> bus;
  std::string path;
};

// What the central knows of a device it connected.
struct DeviceState {
  bool reported_connected = false;  // Connected reported by connect, no Disconnected since
};

// What the callbacks of the adapter's events may hold up: scan results, a few hundred bytes each.
constexpr std::size_t kCentralBudget = std::size_t{1} << 20;
// What the callbacks of one device may hold up: its notifications, tens to hundreds of bytes each,
// so some 30,000 of them: two minutes of a device notifying 250 times a second.
constexpr std::size_t kDeviceBudget = std::size_t{4} << 20;

struct Central {
  Mutex mutex;  // CENTRAL: the adapter handle
  std::optional<AdapterHandle> adapter;

  std::atomic<bool> scanning{false};  // IS_SCANNING
  std::atomic<std::int64_t> services_limit_ms{30'000};

  // The rest is touched only on the central's worker.
  asio::any_io_executor executor;
  AsyncMutex init_lock{executor};
  AsyncMutex scan_lock{executor};
  std::weak_ptr<Bluez> listening;  // the bus whose events a listener reports
  std::unordered_map<std::string, DeviceState> devices;  // by device id
  // Where the callbacks of the adapter's events run, and those of each device (while anything holds
  // its lane or calls wait in it: a lane made anew has nothing before it to overtake).
  std::shared_ptr<callback::Lane> lane = callback::Lane::make(kCentralBudget, [](std::uint64_t dropped) {
    QZ_WARN(kTarget, "Adapter and scan callbacks fell behind, {} events dropped", dropped);
  });
  std::unordered_map<std::string, std::weak_ptr<callback::Lane>> device_lanes;  // by device id
  std::size_t sweep_at = 64;  // device_lanes' size at which gone lanes are swept out

  explicit Central(asio::any_io_executor ex) : executor(std::move(ex)) {}
};

// One per process, never destroyed: tasks on the runtime's workers use it until the process ends.
// A forked child makes its own on its first BLE call: the parent's lives on a worker the child does
// not have and holds the parent's bus connection, so the child never touches it.
fork::Lazy<Central> g_central;

Central& central() {
  return g_central.get([] { return new Central(get_runtime()->executor()); });
}

// The lane of a device's callbacks.
std::shared_ptr<callback::Lane> device_lane(const std::string& id) {
  Central& c = central();
  if (auto lane = c.device_lanes[id].lock()) return lane;
  if (c.device_lanes.size() >= c.sweep_at) {
    std::erase_if(c.device_lanes, [&](const auto& entry) { return entry.second.expired() && entry.first != id; });
    c.sweep_at = std::max<std::size_t>(64, 2 * c.device_lanes.size());
  }
  auto lane = callback::Lane::make(kDeviceBudget, [id](std::uint64_t dropped) {
    QZ_WARN(kTarget, "Callbacks of {} fell behind, {} events dropped", id, dropped);
  });
  c.device_lanes[id] = lane;
  return lane;
}

// Resolves once `lane` has run every call posted before: an operation's own callbacks have been
// made when its awaitable resolves. Once exit has begun no callback is made anew, and the lane may
// be held by one that exit gives up on: a call made then (clean-up code) does not wait for it.
asio::awaitable<void> delivered(std::shared_ptr<callback::Lane> lane) {
  if (threads::phase() != threads::Phase::running) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The cancel is posted here, so it comes after the wait has begun.
  lane->post_kept([ex, done] { asio::post(ex, [done] { done->cancel(); }); });
  co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::optional<AdapterHandle> get_central() {
  Central& c = central();
  std::lock_guard lk(c.mutex);
  return c.adapter;
}

void report(const std::string& id, ConnectionState state) {
  Central& c = central();
  if (state == ConnectionState::Connected) c.devices[id].reported_connected = true;
  if (state == ConnectionState::Disconnected) c.devices.erase(id);
  core::run_connection_state_callback(*device_lane(id), id, state);
}

std::string device_id(const std::string& path) { return path.substr(std::strlen(kBluezPrefix)); }

// ---- the listener ----

void handle_manufacturer_data(Bluez& bus, const Event& e) {
  if (!core::events().scan_result.has() || !central().scanning.load()) return;
  QZ_TRACE(kTarget, "ManufacturerDataAdvertisement: {}, {}", e.path, e.manufacturer_data);
  auto props = bus.device_properties(e.path);
  if (!props) return;
  const std::string id = device_id(e.path);
  const std::int16_t rssi = props->rssi.value_or(0);
  const bool is_tlvo = contains(props->services, kTlvoService);
  const bool is_qualbe = contains(props->services, kQualbeService);
  AdvertisedState adv;
  if (is_tlvo || is_qualbe) {
    QZ_WARN(kTarget, "is_tlvo: {}, is_qualbe: {}", is_tlvo, is_qualbe);
    adv = read_manufacturer_data(is_tlvo, is_qualbe, e.manufacturer_data);
    if (adv.no_manufacturer_data) QZ_WARN(kTarget, "No manufacturer data found.");
  }
  QZ_INFO(kTarget, "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}", id,
          props->local_name ? fmt::format("Some({})", quoted_debug_text(*props->local_name)) : std::string("None"),
          rssi, adv.is_in_pairing_mode, adv.battery_level);
  callback::post_emit(*central().lane, core::events().scan_result, 2 * id.size() + 64, id,
                      ScanResult{id, props->local_name.value_or("N/A"), rssi, adv.is_in_pairing_mode, adv.battery_level});
}

void handle_discovered(Bluez& bus, const Event& e) {
  if (!core::events().device_discovered.has() || !central().scanning.load()) return;
  auto props = bus.device_properties(e.path);
  if (!props) return;
  const std::string id = device_id(e.path);
  callback::post_emit(*central().lane, core::events().device_discovered, 2 * id.size() + 64, id,
                      ScanResult{id, props->local_name.value_or("N/A"), props->rssi.value_or(0), false, 0});
}

asio::awaitable<void> central_event_listener(std::shared_ptr<Bluez> bus) {
  QZ_INFO(kTarget, "Starting central event listener...");
  QZ_INFO(kTarget, "Initializing central event listener...");
  if (!bus->alive()) {
    QZ_WARN(kTarget, "Failed to initialize event listener: {}", dbus::kConnectionLost);
    co_return;
  }
  auto events = bus->events();
  QZ_INFO(kTarget, "central.events listener started.");
  while (auto e = co_await events->next()) {
    // Only the central adapter's events: after a later init_adapter that may be another one.
    auto c = get_central();
    if (!c || c->bus != bus) continue;
    const bool own = e->path == c->path || e->path.compare(0, c->path.size() + 1, c->path + "/") == 0;
    if (!own) continue;
    switch (e->kind) {
      case EventKind::StateUpdate:
        QZ_INFO(kTarget, "Central StateUpdate: {}", e->state);
        // A powered-off adapter has ended every discovery.
        if (e->state != CentralAdapterState::PoweredOn) central().scanning.store(false);
        core::run_adapter_state_callback(*central().lane, e->state);
        break;
      case EventKind::DeviceDiscovered:
        QZ_TRACE(kTarget, "DeviceDiscovered: {}", e->path);
        handle_discovered(*bus, *e);
        break;
      case EventKind::DeviceUpdated: QZ_TRACE(kTarget, "DeviceUpdated: {}", e->path); break;
      case EventKind::DeviceConnected: QZ_INFO(kTarget, "DeviceConnected: {}", e->path); break;
      case EventKind::DeviceDisconnected:
        QZ_INFO(kTarget, "DeviceDisconnected: {}", e->path);
        report(device_id(e->path), ConnectionState::Disconnected);
        break;
      case EventKind::ManufacturerDataAdvertisement:
        QZ_DEBUG(kTarget, "ManufacturerDataAdvertisement: {}, {}", e->path, e->manufacturer_data);
        handle_manufacturer_data(*bus, *e);
        break;
      case EventKind::ServiceDataAdvertisement:
        QZ_TRACE(kTarget, "ServiceDataAdvertisement: {}, {}", e->path, e->service_data);
        break;
      case EventKind::ServicesAdvertisement:
        QZ_TRACE(kTarget, "ServicesAdvertisement: {}, {}", e->path, e->services);
        break;
    }
  }
  QZ_INFO(kTarget, "central.events stopped.");
}

bool is_central_bus(const std::shared_ptr<Bluez>& bus) {
  auto c = get_central();
  return c && c->bus == bus;
}

// A lost bus: no scan runs any more, and every device connected through connect is gone.
void bus_lost(const std::shared_ptr<Bluez>& bus) {
  if (!is_central_bus(bus)) return;
  Central& central_state = central();
  central_state.scanning.store(false);
  std::vector<std::string> gone;
  for (auto& [id, d] : central_state.devices)
    if (d.reported_connected) gone.push_back(id);
  for (const std::string& id : gone) report(id, ConnectionState::Disconnected);
}

// BlueZ left the bus (restarted, crashed): its discoveries ended with it. The devices that were
// connected report Disconnected through the listener, as BlueZ's objects are gone.
void bluez_left(const std::shared_ptr<Bluez>& bus) {
  if (!is_central_bus(bus)) return;
  QZ_WARN(kTarget, "BlueZ left the bus: scans and connections have ended.");
  central().scanning.store(false);
}

// BlueZ is back: the listener goes on with its events, the central adapter is taken again by path.
void bluez_back(const std::shared_ptr<Bluez>& bus, const Status& read) {
  if (!is_central_bus(bus)) return;
  if (read)
    QZ_INFO(kTarget, "BlueZ is back on the bus.");
  else
    QZ_WARN(kTarget, "BlueZ is back on the bus, but its objects cannot be read: {}", read.error().full_text());
}

// ---- connections ----

asio::awaitable<void> listen_notifications(std::shared_ptr<Bluez> bus, std::string path,
                                           std::shared_ptr<NotificationStream> stream) {
  auto props = bus->device_properties(path);
  const std::string id = device_id(path);
  // The device's lane, held while the connection lasts; the id shared by every posted call.
  auto receive = [lane = device_lane(id), shared_id = std::make_shared<const std::string>(id),
                  label = props && props->local_name ? *props->local_name : "N/A"](
                     const Uuid& uuid, std::span<const std::uint8_t> value) {
    QZ_TRACE(kTarget, "Received uuid: {}, value: {}", uuid.text(), bytes_text(value));
    if (contains(kDataCharacteristics, uuid)) {
      QZ_TRACE(kTarget, "{}, Received data: {}", label, bytes_text(value));
      if (!core::events().received_data.has()) return;  // no copy of the bytes for nobody
      callback::post_emit(*lane, core::events().received_data, value.size(), shared_id,
                          std::vector<std::uint8_t>(value.begin(), value.end()));
    } else if (uuid == kBatteryLevel && !value.empty()) {
      QZ_DEBUG(kTarget, "{}, battery level: {}", label, value[0]);
      callback::post_emit(*lane, core::events().battery_level, 0, shared_id, value[0]);
    }
  };
  // After the connect has reported Connected: no data of a device before its Connected.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  // What came during the set-up first, then each notification from the dispatch of its signal.
  for (const Notification& n : stream->take_kept()) receive(n.uuid, n.value);
  co_await stream->attach(std::move(receive));
}

asio::awaitable<void> read_battery_level(Bluez& bus, const Characteristic& battery) {
  auto value = co_await bus.read_value(battery.path);
  if (!value) {
    QZ_ERROR(kTarget, "Failed to read battery level: {}", value.error().full_text());
    co_return;
  }
  if (value->empty()) co_return;
  QZ_INFO(kTarget, "Read battery level: {}", (*value)[0]);
}

asio::awaitable<Status> setup_characteristics(Bluez& bus, const std::string& path) {
  const auto chars = bus.characteristics(path);
  for (const Characteristic& ch : chars) QZ_DEBUG(kTarget, "Characteristic: {}", ch.debug_text());
  auto first = [&](auto pred) -> const Characteristic* {
    for (const Characteristic& ch : chars)
      if (pred(ch)) return &ch;
    return nullptr;
  };
  const Characteristic* rx = first([](const Characteristic& ch) {
    return contains(kAcceptedServices, ch.service_uuid) && (ch.properties & kNotify);
  });
  if (!rx) co_return Error("Notify characteristic not found");
  const Characteristic* tx = first([](const Characteristic& ch) {
    return contains(kAcceptedServices, ch.service_uuid) && (ch.properties & (kWriteWithoutResponse | kWrite));
  });
  if (!tx) co_return Error("Write characteristic not found");
  QZ_DEBUG(kTarget, "RX Characteristic: {}", rx->debug_text());
  QZ_DEBUG(kTarget, "TX Characteristic: {}", tx->debug_text());
  if (auto st = co_await bus.start_notify(rx->path); !st) co_return std::move(st).error();
  QZ_DEBUG(kTarget, "Subscribed to RX characteristic.");
  const Characteristic* battery = first([](const Characteristic& ch) { return ch.uuid == kBatteryLevel; });
  if (!battery) {
    QZ_INFO(kTarget, "Battery characteristic not found.");
    co_return Status{};
  }
  if (auto st = co_await bus.start_notify(battery->path); !st)
    QZ_ERROR(kTarget, "Failed to subscribe to battery characteristic: {}", st.error().full_text());
  co_await read_battery_level(bus, *battery);
  co_return Status{};
}

asio::awaitable<std::string> read_string_characteristic(Bluez& bus, const std::string& path, const InfoField& f) {
  for (const Characteristic& ch : bus.characteristics(path)) {
    if (ch.uuid != Uuid::sig(f.sig)) continue;
    auto value = co_await bus.read_value(ch.path);
    if (value) co_return lossy_utf8(*value);
    // The field stays empty, but a refusal is told. (A lost bus fails the whole connection; a reply
    // of the wrong type is told where it is read.)
    if (dbus::answered(value.error()) && value.error().message != kUnexpectedReadValue)
      QZ_ERROR(kTarget, "Failed to read device info ({}): {}", f.name, value.error().full_text());
    co_return std::string();
  }
  co_return std::string();
}

asio::awaitable<BLEDeviceInfo> read_device_info(Bluez& bus, const std::string& path) {
  BLEDeviceInfo info;
  for (const InfoField& f : kDeviceInformation) info.*f.field = co_await read_string_characteristic(bus, path, f);
  co_return info;
}

asio::awaitable<Status> connect_peripheral(std::shared_ptr<Bluez> bus, std::string path) {
  if (!bus->alive()) co_return Error(dbus::kConnectionLost);
  if (!bus->has_device(path)) co_return Error(fmt::format("Device {} not found", path));
  // Opened before the first subscription, so that nothing sent meanwhile is lost; a stream of an
  // earlier connection of the device ends here.
  auto stream = bus->open_notifications(path);
  if (auto st = co_await bus->connect(path); !st) {
    bus->close_notifications(path, stream.get());
    co_return std::move(st).error();
  }
  auto setup = [&]() -> asio::awaitable<Status> {
    const auto limit = std::chrono::milliseconds(central().services_limit_ms.load());
    if (auto st = co_await bus->wait_services_resolved(path, limit); !st) co_return st;
    co_return co_await setup_characteristics(*bus, path);
  };
  if (auto st = co_await setup(); !st) {
    // Connected but unusable: leave nothing connected or subscribed behind.
    bus->close_notifications(path, stream.get());
    if (bus->alive() && bus->device_connected(path))
      if (auto d = co_await bus->disconnect(path); !d)
        QZ_WARN(kTarget, "Failed to disconnect from peripheral: {}", d.error().full_text());
    co_return st;
  }
  if (core::events().device_info.has()) {
    BLEDeviceInfo info = co_await read_device_info(*bus, path);
    QZ_INFO(kTarget, "Device info: {}", info.debug_text());
    const std::string id = device_id(path);
    callback::post_emit(*device_lane(id), core::events().device_info, id.size() + 256, id, std::move(info));
  }
  if (stream->closed()) co_return Error("the device disconnected during the connection set-up");
  asio::co_spawn(central().executor, listen_notifications(bus, path, std::move(stream)), asio::detached);
  co_return Status{};
}

bool valid_object_path(const std::string& path) { return dbus_validate_path(path.c_str(), nullptr); }

// ---- scans ----

enum class ScanCall : std::uint8_t { Start, Stop };

// A failed scan call is told, or the caller would take a refused start for a scan that finds
// nothing, and a refused stop for a stopped scan; a lost bus is told with its remedy. One record a
// call, as connect and disconnect write; a cancelled wait is no failure.
void scan_failed(const Bluez& bus, ScanCall call, const Error& e) {
  const char* what = call == ScanCall::Start ? "start" : "stop";
  if (dbus::answered(e))
    QZ_ERROR(kTarget, "Failed to {} scan: {}", what, e.full_text());
  else if (e.message == dbus::kConnectionLost)
    QZ_ERROR(kTarget, "Failed to {} scan: {} (the system bus at {}); call init_adapter() again once the bus is back",
             what, dbus::kConnectionLost, bus.bus_address());
}

}  // namespace

asio::any_io_executor central_executor() { return central().executor; }

void set_services_resolved_limit(std::chrono::milliseconds limit) { central().services_limit_ms.store(limit.count()); }

AdvertisedState read_manufacturer_data(bool is_tlvo, bool is_qualbe,
                                       const std::map<std::uint16_t, std::vector<std::uint8_t>>& data) {
  AdvertisedState out;
  auto it = data.find(kCompanyFirst);
  if (it == data.end()) it = data.find(kCompanySecond);
  if (it == data.end()) {
    out.no_manufacturer_data = true;
    return out;
  }
  const std::vector<std::uint8_t>& p = it->second;
  if (is_tlvo && p.size() >= 2) {
    out.battery_level = p[0];
    out.is_in_pairing_mode = p[1] == 1;
  } else if (is_qualbe && p.size() >= 8) {
    out.battery_level = p[6];
    out.is_in_pairing_mode = p[7] == 1;
  }
  return out;
}

asio::awaitable<Status> init_adapter() {
  Central& c = central();
  auto guard = co_await c.init_lock.scoped_lock();
  auto current = get_central();
  std::shared_ptr<Bluez> bus;
  if (current && current->bus->alive()) {
    bus = current->bus;  // the same connection: the adapter is taken again, the listener kept
    co_await bus->settled();  // a BlueZ that has just come back: its objects first
  } else {
    auto opened = co_await Bluez::open(c.executor);
    if (!opened) {
      QZ_ERROR(kTarget, "Failed to initialize the central adapter: {}", opened.error().full_text());
      co_return Status{};
    }
    bus = std::move(*opened);
    std::weak_ptr<Bluez> weak = bus;
    bus->on_lost([weak, ex = c.executor] {
      asio::post(ex, [weak] {
        if (auto b = weak.lock()) bus_lost(b);
      });
    });
    bus->on_left([weak] {
      if (auto b = weak.lock()) bluez_left(b);
    });
    bus->on_back([weak](const Status& read) {
      if (auto b = weak.lock()) bluez_back(b, read);
    });
  }
  const auto adapters = bus->adapters();
  if (adapters.empty()) {
    QZ_ERROR(kTarget, "Failed to initialize the central adapter: no Bluetooth adapter found");
    co_return Status{};
  }
  auto description = bus->adapter_description(adapters.front());
  if (!description) {
    QZ_ERROR(kTarget, "Failed to initialize the central adapter: {}", description.error().full_text());
    co_return Status{};
  }
  QZ_INFO(kTarget, "Using adapter: {}", *description);
  for (std::size_t i = 1; i < adapters.size(); ++i) {
    auto other = bus->adapter_description(adapters[i]);
    if (!other) {
      QZ_ERROR(kTarget, "Failed to initialize the central adapter: {}", other.error().full_text());
      co_return Status{};
    }
    QZ_DEBUG(kTarget, "Other adapter: {}", *other);
  }
  bool listen = false;
  {
    std::lock_guard lk(c.mutex);
    c.adapter = AdapterHandle{bus, adapters.front()};
    if (c.listening.lock() != bus) {
      c.listening = bus;
      listen = true;
    }
  }
  QZ_INFO(kTarget, "Central adapter initialized.");
  if (listen) asio::co_spawn(c.executor, central_event_listener(bus), asio::detached);
  co_return Status{};
}

asio::awaitable<Status> start_scan(std::vector<std::string> with_uuids) {
  std::vector<Uuid> uuids;
  for (const std::string& text : with_uuids) {
    auto u = parse_uuid(text);
    if (!u) co_return std::move(u).error();
    uuids.push_back(*u);
  }
  std::vector<std::string> texts;
  for (const Uuid& u : uuids) texts.push_back(u.text());
  QZ_INFO(kTarget, "start_scan_with_uuids: [{}]", fmt::join(texts, ", "));
  Central& c = central();
  // Starts and stops take turns: a stop never overtakes the start it follows.
  auto guard = co_await c.scan_lock.scoped_lock();
  if (c.scanning.exchange(true)) co_return Status{};  // "Scan already running."
  auto adapter = get_central();
  if (!adapter) {
    c.scanning.store(false);
    co_return Status{};
  }
  // Every start sets the filter: BlueZ keeps a client's filter after its discovery stopped.
  auto st = co_await adapter->bus->set_discovery_filter(adapter->path, std::move(uuids));
  if (st) st = co_await adapter->bus->start_discovery(adapter->path);
  if (!st) {
    scan_failed(*adapter->bus, ScanCall::Start, st.error());
    c.scanning.store(false);
  }
  co_return Status{};
}

asio::awaitable<Status> stop_scan() {
  QZ_INFO(kTarget, "stop_scan");
  // Scan results stop until the next setter call, after those already on their way to the
  // callbacks, which have been called when the stop resolves; the registered callables are kept.
  Central& c = central();
  c.lane->post_kept([] { core::pause_scan_events(); });
  co_await delivered(c.lane);
  // In turn with the starts: a start asked for before this stop has ended when the flag is read.
  auto guard = co_await c.scan_lock.scoped_lock();
  auto adapter = get_central();
  // No scan outlives its bus: a caller stopping one there is told where it went.
  if (adapter && !adapter->bus->alive()) {
    c.scanning.store(false);
    scan_failed(*adapter->bus, ScanCall::Stop, Error(dbus::kConnectionLost));
    co_return Status{};
  }
  if (!c.scanning.load()) co_return Status{};
  if (adapter)
    if (auto st = co_await adapter->bus->stop_discovery(adapter->path); !st)
      scan_failed(*adapter->bus, ScanCall::Stop, st.error());
  c.scanning.store(false);
  co_return Status{};
}

asio::awaitable<Status> connect_ble(std::string id) {
  auto adapter = get_central();
  if (!adapter) {
    QZ_ERROR(kTarget, "No central adapter available.");
    co_return Status{};
  }
  const std::string path = kBluezPrefix + id;
  if (!valid_object_path(path)) {
    QZ_ERROR(kTarget, "Failed to connect to peripheral: {} is no valid D-Bus object path", quoted_debug_text(path));
    report(id, ConnectionState::Disconnected);
    co_await delivered(device_lane(id));
    co_return Status{};
  }
  QZ_INFO(kTarget, "connect_ble, peripheral_id: {}", path);
  report(id, ConnectionState::Connecting);
  if (auto st = co_await connect_peripheral(adapter->bus, path); !st) {
    QZ_ERROR(kTarget, "Failed to connect to peripheral: {}", st.error().full_text());
    report(id, ConnectionState::Disconnected);
  } else {
    QZ_INFO(kTarget, "Successfully connected to peripheral: {}", quoted_debug_text(id));
    report(id, ConnectionState::Connected);
  }
  co_await delivered(device_lane(id));
  co_return Status{};
}

asio::awaitable<Status> disconnect_ble(std::string id) {
  auto adapter = get_central();
  if (!adapter) {
    QZ_ERROR(kTarget, "No central adapter available.");
    co_return Status{};
  }
  const std::string path = kBluezPrefix + id;
  if (!valid_object_path(path)) {
    QZ_ERROR(kTarget, "Failed to disconnect from peripheral: {} is no valid D-Bus object path",
             quoted_debug_text(path));
    co_return Status{};
  }
  QZ_INFO(kTarget, "disconnect_ble, peripheral_id: {}", path);
  report(id, ConnectionState::Disconnecting);
  Bluez& bus = *adapter->bus;
  Status st;
  if (!bus.alive())
    st = Error(dbus::kConnectionLost);
  else if (!bus.has_device(path))
    st = Error(fmt::format("Device {} not found", path));
  else
    st = co_await bus.disconnect(path);
  // Whatever BlueZ answered, the connection's notification task ends here.
  bus.close_notifications(path);
  if (st)
    QZ_INFO(kTarget, "Successfully disconnected from peripheral: {}", path);
  else
    QZ_ERROR(kTarget, "Failed to disconnect from peripheral: {}", st.error().full_text());
  co_await delivered(device_lane(id));
  co_return Status{};
}

}  // namespace qz::ble
