// BlueZ on the system bus: one connection mirrors BlueZ's object tree (match rules first, then
// GetManagedObjects, then the signals) and turns its signals into central events and per-device
// notification streams. Everything runs on the connection's worker.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/dbus.h"
#include "ble/types.h"
#include "ble/uuid.h"
#include "utils/result.h"

namespace qz::ble {

inline constexpr const char* kBluezPrefix = "/org/bluez/";
// A read answered with no bytes (told at Debug where the reply is read): no refusal of BlueZ's.
inline constexpr const char* kUnexpectedReadValue = "unexpected ReadValue reply";

// A FIFO of values for one coroutine on one executor; ends after close() once drained.
template <class T>
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor ex) : timer_(std::move(ex)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void push(T value) {
    if (closed_) return;
    items_.push_back(std::move(value));
    timer_.cancel_one();
  }
  void close() {
    closed_ = true;
    timer_.cancel();
  }
  bool closed() const { return closed_; }
  // The next value, or nothing once closed and drained.
  asio::awaitable<std::optional<T>> next();

 private:
  asio::steady_timer timer_;
  std::deque<T> items_;
  bool closed_ = false;
};

enum class EventKind : std::uint8_t {
  StateUpdate,
  DeviceDiscovered,
  DeviceUpdated,
  DeviceConnected,
  DeviceDisconnected,
  ManufacturerDataAdvertisement,
  ServiceDataAdvertisement,
  ServicesAdvertisement,
};

struct Event {
  EventKind kind;
  std::string path;  // the adapter (StateUpdate) or the device
  CentralAdapterState state = CentralAdapterState::Unknown;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data;
  std::map<std::string, std::vector<std::uint8_t>> service_data;
  std::vector<std::string> services;
};

struct DeviceProperties {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
};

struct Characteristic {
  std::string path;
  Uuid uuid;
  Uuid service_uuid;
  std::uint8_t properties = 0;  // GATT characteristic property bits
  std::vector<Uuid> descriptors;

  auto operator<=>(const Characteristic& o) const {
    if (auto c = uuid <=> o.uuid; c != 0) return c;
    return service_uuid <=> o.service_uuid;
  }
  bool operator==(const Characteristic& o) const { return uuid == o.uuid && service_uuid == o.service_uuid; }
  std::string debug_text() const;
};

struct Notification {
  Uuid uuid;
  std::vector<std::uint8_t> value;
};

// One device's notifications. Until a receiver is attached they are kept (the connection set-up
// still runs); from then on each goes straight to the receiver from the dispatch of its signal,
// with its bytes still in the message: no copy and no extra turn of the worker here (the receiver
// copies what it hands on).
class NotificationStream {
 public:
  using Receiver = std::function<void(const Uuid& uuid, std::span<const std::uint8_t> value)>;

  explicit NotificationStream(asio::any_io_executor ex) : closed_timer_(std::move(ex)) {
    closed_timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void push(const Uuid& uuid, std::span<const std::uint8_t> value);
  void close();
  bool closed() const { return closed_; }
  // What came before a receiver was attached, in order.
  std::deque<Notification> take_kept() { return std::exchange(kept_, {}); }
  // Hands every later notification to `r` as it comes; resolves once the stream is closed.
  asio::awaitable<void> attach(Receiver r);

 private:
  asio::steady_timer closed_timer_;
  std::deque<Notification> kept_;
  Receiver receiver_;
  bool delivering_ = false;
  bool closed_ = false;
};

class Bluez : public std::enable_shared_from_this<Bluez> {
 public:
  // Connects to the system bus and mirrors BlueZ's objects, on `executor`'s thread.
  static asio::awaitable<Result<std::shared_ptr<Bluez>>> open(asio::any_io_executor executor);

  bool alive() const { return conn_->connected(); }
  const std::string& bus_address() const { return conn_->address(); }
  const asio::any_io_executor& executor() const { return conn_->executor(); }

  // Adapter object paths, hci0 before hci1 before hci10.
  std::vector<std::string> adapters() const;
  Result<std::string> adapter_description(const std::string& adapter) const;

  // The events of every adapter; ends when the bus is lost. One stream per connection.
  std::shared_ptr<EventQueue<Event>> events() const { return events_; }
  // Called once when the bus is lost, after the streams have ended.
  void on_lost(std::function<void()> h) { on_lost_ = std::move(h); }
  // BlueZ restarts (org.bluez loses its owner, then gets a new one). Called when it has left, once
  // its objects are gone from the mirror (connected devices signalled DeviceDisconnected), and when
  // it is back, once the mirror holds its objects (or with the failure of reading them).
  void on_left(std::function<void()> h) { on_left_ = std::move(h); }
  void on_back(std::function<void(const Status& read)> h) { on_back_ = std::move(h); }
  // Resolves once no reading of a returned BlueZ's objects is under way.
  asio::awaitable<void> settled();

  // Whether BlueZ has the object; its device properties (nothing when it has none).
  bool has_device(const std::string& path) const;
  std::optional<DeviceProperties> device_properties(const std::string& path) const;
  bool device_connected(const std::string& path) const;

  asio::awaitable<Status> set_discovery_filter(std::string adapter, std::vector<Uuid> uuids);
  asio::awaitable<Status> start_discovery(std::string adapter);
  asio::awaitable<Status> stop_discovery(std::string adapter);

  asio::awaitable<Status> connect(std::string device);
  asio::awaitable<Status> disconnect(std::string device);
  // ServicesResolved, read first (a device already resolved signals nothing), then awaited.
  asio::awaitable<Status> wait_services_resolved(std::string device, std::chrono::milliseconds limit);
  // The device's characteristics, ordered by UUID, then service UUID.
  std::vector<Characteristic> characteristics(const std::string& device) const;
  asio::awaitable<Status> start_notify(std::string characteristic);
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_value(std::string characteristic);

  // The device's notification stream: Value changes of its characteristics from now on, except
  // the change BlueZ signals for our own read. A new stream ends the previous one.
  std::shared_ptr<NotificationStream> open_notifications(const std::string& device);
  // Ends the device's stream (if it is `stream`, or any when null).
  void close_notifications(const std::string& device, const NotificationStream* stream = nullptr);

 private:
  struct Reading;

  explicit Bluez(std::shared_ptr<dbus::Connection> conn);
  void on_signal(DBusMessage* m);
  void bluez_signal(DBusMessage* m, const char* member, bool properties);
  void keep(DBusMessage* m);
  void replay(std::deque<dbus::Message> kept, std::optional<std::uint32_t> sent);
  void on_lost();
  void owner_changed(const std::string& old_owner, const std::string& new_owner);
  void left();
  asio::awaitable<void> come_back();
  asio::awaitable<Status> read_objects();
  asio::awaitable<Status> read_snapshot(const std::shared_ptr<Reading>& r);
  void interfaces_added(const std::string& path, dbus::Interfaces added);
  void interfaces_removed(const std::string& path, const std::vector<std::string>& names);
  void properties_changed(const std::string& path, const std::string& interface, dbus::Props changed,
                          const std::vector<std::string>& invalidated);
  void device_event(const std::string& path, const dbus::Props& changed, bool added);
  void value_changed(std::string_view path, std::span<const std::uint8_t> value);
  void deliver(std::string_view path, std::span<const std::uint8_t> value);
  void resolve_waiters(const std::string& device, bool resolved);
  const dbus::Props* props(const std::string& path, const char* interface) const;
  asio::awaitable<Status> call_simple(std::string path, const char* interface, const char* member,
                                      int timeout_ms = DBUS_TIMEOUT_USE_DEFAULT);

  struct Echo {
    std::vector<std::uint8_t> value;
    std::chrono::steady_clock::time_point until;
    bool in_flight = false;
    std::vector<std::vector<std::uint8_t>> held;
  };
  struct Waiter {
    std::string device;
    asio::steady_timer* timer;
    bool* resolved;
  };

  std::shared_ptr<dbus::Connection> conn_;
  std::unordered_map<std::string, dbus::Interfaces> objects_;
  std::unordered_map<std::string, Uuid> char_uuids_;  // characteristic path -> UUID
  std::unordered_map<std::string, std::shared_ptr<NotificationStream>> streams_;  // by device path
  std::unordered_map<std::string, Echo> echoes_;  // by characteristic path
  // Where the last notification went: a stream gets its notifications in runs from one path.
  struct Route {
    std::string path;
    std::weak_ptr<NotificationStream> stream;
    Uuid uuid;
  } last_route_;
  std::vector<Waiter> waiters_;
  std::shared_ptr<EventQueue<Event>> events_;
  std::function<void()> on_lost_;
  std::function<void()> on_left_;
  std::function<void(const Status&)> on_back_;
  // The unique name that owns org.bluez (empty while none does): the only sender whose
  // ObjectManager and Properties signals are BlueZ's.
  std::string owner_;
  // Bumped by every change of org.bluez's owner: a reading of the objects begun before is stale.
  std::uint64_t owner_changes_ = 0;
  // The reading of the objects under way, if any: BlueZ's signals that come meanwhile wait in it,
  // since those BlueZ sent before its reply are part of it and only the later ones go on top.
  std::shared_ptr<Reading> reading_;
  int reads_ = 0;                  // readings of a returned BlueZ under way
  asio::steady_timer read_done_;  // cancelled when the last one ends
};

// The device path of any object below it ("/org/bluez/hci0/dev_X/service1/char2" -> ".../dev_X").
std::string device_of(const std::string& path);

template <class T>
asio::awaitable<std::optional<T>> EventQueue<T>::next() {
  while (items_.empty() && !closed_) {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::operation_aborted) continue;
    // A cancelled wait of the coroutine itself (not a push) ends it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
  if (items_.empty()) co_return std::nullopt;
  T v = std::move(items_.front());
  items_.pop_front();
  co_return v;
}

}  // namespace qz::ble
