#include "ble/bluez.h"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/log.h"

namespace qz::ble {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "qz_device_sdk::ble::bluez";

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattChar = "org.bluez.GattCharacteristic1";
constexpr const char* kGattDesc = "org.bluez.GattDescriptor1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr auto kOpenLimit = 5s;
constexpr int kConnectLimitMs = 60'000;  // BlueZ ends its own LE attempt well before
constexpr auto kEchoWindow = 1s;         // how long a read's own Value change may trail its reply
// What of BlueZ's signals a reading of its objects keeps until its reply; past either bound what was
// kept is dropped and the objects are read again, a few times at most. The bytes stay well below
// what libdbus lets a connection's live messages hold, past which it would stop reading (the reply
// too).
constexpr std::size_t kKeptSignals = 4096;
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
constexpr int kReadAttempts = 3;

struct Flag {
  const char* name;
  const char* debug;
  std::uint8_t bit;
};
constexpr Flag kFlags[] = {
    {"broadcast", "BROADCAST", 0x01},
    {"read", "READ", 0x02},
    {"write-without-response", "WRITE_WITHOUT_RESPONSE", 0x04},
    {"write", "WRITE", 0x08},
    {"notify", "NOTIFY", 0x10},
    {"indicate", "INDICATE", 0x20},
    {"authenticated-signed-writes", "AUTHENTICATED_SIGNED_WRITES", 0x40},
    {"extended-properties", "EXTENDED_PROPERTIES", 0x80},
};

const dbus::Value* find(const dbus::Props& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

std::optional<Uuid> uuid_value(const dbus::Value* v) {
  if (!v || !v->str()) return std::nullopt;
  return uuid_from(*v->str());
}

std::vector<std::string> strings(const dbus::Value* v) {
  std::vector<std::string> out;
  if (v && v->list())
    for (const dbus::Value& item : *v->list())
      if (item.str()) out.push_back(*item.str());
  return out;
}

// The types of the properties the central reads. A value of another type is skipped (what was
// held before stays), so that no reader meets a type it does not expect.
enum class Kind : std::uint8_t { Bool, Integer, Text, Texts, Bytes, Dict };
struct Typed {
  const char* interface;
  const char* key;
  Kind kind;
};
constexpr Typed kTyped[] = {
    {kAdapter, "Powered", Kind::Bool},         {kAdapter, "Address", Kind::Text},
    {kAdapter, "Alias", Kind::Text},           {kDevice, "Name", Kind::Text},
    {kDevice, "RSSI", Kind::Integer},          {kDevice, "UUIDs", Kind::Texts},
    {kDevice, "Connected", Kind::Bool},        {kDevice, "ServicesResolved", Kind::Bool},
    {kDevice, "ManufacturerData", Kind::Dict}, {kDevice, "ServiceData", Kind::Dict},
    {kGattService, "UUID", Kind::Text},        {kGattChar, "UUID", Kind::Text},
    {kGattChar, "Service", Kind::Text},        {kGattChar, "Flags", Kind::Texts},
    {kGattChar, "Value", Kind::Bytes},         {kGattDesc, "UUID", Kind::Text},
    {kGattDesc, "Characteristic", Kind::Text},
};

bool of_kind(const dbus::Value& v, Kind kind) {
  switch (kind) {
    case Kind::Bool: return v.boolean() != nullptr;
    case Kind::Integer: return v.integer().has_value();
    case Kind::Text: return v.str() != nullptr;
    case Kind::Texts: return v.list() && std::ranges::all_of(*v.list(), [](const dbus::Value& i) { return i.str(); });
    case Kind::Bytes: return v.bytes() != nullptr;
    case Kind::Dict: return v.dict() != nullptr;
  }
  return false;
}

void keep_typed(const std::string& path, std::string_view interface, dbus::Props& props) {
  for (const Typed& t : kTyped) {
    if (interface != t.interface) continue;
    auto it = props.find(t.key);
    if (it == props.end() || of_kind(it->second, t.kind)) continue;
    QZ_DEBUG(kTarget, "Skipped {}.{} of {}: a value of the wrong type", interface, t.key, path);
    props.erase(it);
  }
}

// BlueZ's adapters, devices and GATT objects all live below /org/bluez/ (their ids are the rest of
// the path): an object elsewhere is none of them, whatever interfaces it shows.
bool below_bluez(std::string_view path) {
  const std::string_view prefix(kBluezPrefix);
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// Keeps the interfaces of a BlueZ object that the central can read.
bool mirrorable(const std::string& path, dbus::Interfaces& ifaces) {
  if (!below_bluez(path)) {
    for (const char* used : {kAdapter, kDevice, kGattService, kGattChar, kGattDesc})
      if (ifaces.count(used)) {
        QZ_DEBUG(kTarget, "Skipped the object at {}: {} outside {}", path, used, kBluezPrefix);
        break;
      }
    return false;
  }
  for (auto& [name, props] : ifaces) keep_typed(path, name, props);
  return true;
}

// Natural order of adapter paths: hci2 before hci10.
bool adapter_less(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    unsigned long n = i < s.size() ? std::stoul(s.substr(i, 9)) : 0;
    return std::make_pair(s.substr(0, i), n);
  };
  return split(a) < split(b);
}

// Whether the message of serial `a` was sent before that of `b` by one sender: a sender's serials
// increase, and wrap around.
bool sent_before(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; }

bool properties_changed_signal(const char* interface, const char* member) {
  return std::strcmp(interface, kProperties) == 0 && std::strcmp(member, "PropertiesChanged") == 0;
}

}  // namespace

struct Bluez::Reading {
  Reading(const asio::any_io_executor& ex, std::uint64_t generation) : done(ex), generation(generation) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer done;         // cancelled once it has ended, for those waiting for its result
  std::uint64_t generation;        // owner_changes_ when it began
  std::deque<dbus::Message> kept;  // BlueZ's signals since, in order
  std::size_t kept_bytes = 0;
  bool overflowed = false;  // more came than is kept: the reply that comes is of no use
  std::optional<Status> result;
};

std::string device_of(const std::string& path) {
  // /org/bluez/hciN/dev_X[/...]
  std::size_t pos = std::strlen(kBluezPrefix);
  pos = path.find('/', pos);  // after hciN
  if (pos == std::string::npos) return path;
  const std::size_t end = path.find('/', pos + 1);
  return end == std::string::npos ? path : path.substr(0, end);
}

std::string Characteristic::debug_text() const {
  std::string flags;
  for (const Flag& f : kFlags)
    if (properties & f.bit) flags += (flags.empty() ? "" : " | ") + std::string(f.debug);
  std::string descs;
  for (const Uuid& d : descriptors) descs += (descs.empty() ? "" : ", ") + d.text();
  return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {}, descriptors: [{}] }}", uuid.text(),
                     service_uuid.text(), flags.empty() ? "(empty)" : flags, descs);
}

Bluez::Bluez(std::shared_ptr<dbus::Connection> conn)
    : conn_(std::move(conn)),
      events_(std::make_shared<EventQueue<Event>>(conn_->executor())),
      read_done_(conn_->executor()) {
  read_done_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<Result<std::shared_ptr<Bluez>>> Bluez::open(asio::any_io_executor executor) {
  auto conn = co_await dbus::Connection::open(executor, dbus::Connection::system_bus_address(), kOpenLimit);
  if (!conn) co_return std::move(conn).error();
  std::shared_ptr<Bluez> self(new Bluez(std::move(*conn)), [executor](Bluez* b) {
    asio::post(executor, [b] { delete b; });
  });
  std::weak_ptr<Bluez> weak = self;
  self->conn_->on_signal([weak](DBusMessage* m) {
    if (auto s = weak.lock()) s->on_signal(m);
  });
  self->conn_->on_lost([weak] {
    if (auto s = weak.lock()) s->on_lost();
  });
  // The matches go first, so that nothing between the snapshot and the signals is missed. BlueZ
  // is followed by its owner: a restarted bluetoothd is a new owner with a new object tree.
  for (const char* rule : {
           "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
           "member='NameOwnerChanged',arg0='org.bluez'",
           "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'",
           "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
           "member='PropertiesChanged',path_namespace='/org/bluez'",
       }) {
    auto st = co_await self->conn_->add_match(rule);
    if (!st) co_return std::move(st).error();
  }
  // Whose signals are BlueZ's: the name's owner now, then whoever NameOwnerChanged names. With no
  // owner the objects cannot be read either, and that failure is the one reported.
  const std::uint64_t owner_changes = self->owner_changes_;
  auto get_owner = dbus::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
  dbus::Writer(get_owner.get()).string(kService);
  auto owner_reply = co_await self->conn_->call(std::move(get_owner));
  if (owner_reply && owner_changes == self->owner_changes_) {
    const char* owner = nullptr;
    if (dbus_message_get_args(owner_reply->get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
      self->owner_ = owner;
  } else if (!owner_reply && dbus::answered(owner_reply.error()) &&
             !owner_reply.error().message.starts_with(DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    // Refused by the bus: BlueZ's signals go unheard until org.bluez changes its owner.
    QZ_ERROR(kTarget, "Failed to read the owner of org.bluez: {}", owner_reply.error().full_text());
  }
  if (auto st = co_await self->read_objects(); !st) co_return std::move(st).error();
  co_return self;
}

asio::awaitable<Status> Bluez::read_objects() {
  // One reading at a time: one asked for meanwhile (of the same BlueZ, as a change of owner ends
  // the reading) takes its result.
  if (auto r = reading_) {
    while (!r->result) {
      asio::error_code ec;
      co_await r->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Error(dbus::kCancelled);
    }
    co_return *r->result;
  }
  auto r = std::make_shared<Reading>(executor(), owner_changes_);
  reading_ = r;
  Status read = co_await read_snapshot(r);
  if (reading_ == r) reading_.reset();
  r->result = read;
  r->done.cancel();
  co_return read;
}

asio::awaitable<Status> Bluez::read_snapshot(const std::shared_ptr<Reading>& r) {
  for (int attempt = 1;; ++attempt) {
    auto reply = co_await conn_->call(dbus::method_call(kService, "/", kObjectManager, "GetManagedObjects"));
    // BlueZ left (or left and came back) meanwhile: this reading is not of the BlueZ there is now.
    if (r->generation != owner_changes_) co_return Status{};
    if (!reply) {
      replay(std::exchange(r->kept, {}), std::nullopt);
      co_return std::move(reply).error();
    }
    if (r->overflowed) {
      if (attempt == kReadAttempts) co_return Error("BlueZ's objects changed faster than they could be read");
      r->overflowed = false;
      continue;
    }
    DBusMessageIter it, array;
    dbus_message_iter_init(reply->get(), &it);
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY) {
      replay(std::exchange(r->kept, {}), std::nullopt);
      co_return Error("unexpected GetManagedObjects reply");
    }
    // The snapshot replaces the mirror. The signals BlueZ sent before its reply are part of it;
    // the later ones, which may have come in the same read of the bus, go on top of it.
    std::optional<std::uint32_t> sent;
    if (const char* from = dbus_message_get_sender(reply->get()); from && owner_ == from)
      sent = dbus_message_get_serial(reply->get());
    objects_.clear();
    char_uuids_.clear();
    // Objects not named by object paths are none at all.
    if (!dbus::dict_of(&it, DBUS_TYPE_OBJECT_PATH, DBUS_TYPE_ARRAY)) {
      QZ_DEBUG(kTarget, "Skipped the objects of a GetManagedObjects reply of the wrong type: {}",
               dbus::signature_of(&it));
    } else {
      dbus_message_iter_recurse(&it, &array);
      while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&array, &entry);
        const char* path = nullptr;
        dbus_message_iter_get_basic(&entry, &path);
        dbus_message_iter_next(&entry);
        std::string p = path;
        dbus::Interfaces ifaces = dbus::read_interfaces(&entry);
        dbus_message_iter_next(&array);
        if (!mirrorable(p, ifaces)) continue;
        if (auto c = ifaces.find(kGattChar); c != ifaces.end())
          if (auto u = uuid_value(find(c->second, "UUID"))) char_uuids_[p] = *u;
        objects_[p] = std::move(ifaces);
      }
    }
    replay(std::exchange(r->kept, {}), sent);
    co_return Status{};
  }
}

void Bluez::keep(DBusMessage* m) {
  Reading& r = *reading_;
  if (r.overflowed) return;
  char* wire = nullptr;
  int size = 0;
  // No file descriptors are kept open (BlueZ's signals carry none).
  const bool measured = !dbus_message_contains_unix_fds(m) && dbus_message_marshal(m, &wire, &size);
  dbus_free(wire);
  if (measured && r.kept.size() < kKeptSignals && r.kept_bytes + std::size_t(size) <= kKeptBytes) {
    r.kept.emplace_back(dbus_message_ref(m));
    r.kept_bytes += std::size_t(size);
    return;
  }
  QZ_DEBUG(kTarget,
           "BlueZ's signals while its objects were read passed what is kept ({} signals, {} bytes, no file "
           "descriptors): the objects are read again",
           kKeptSignals, kKeptBytes);
  r.kept.clear();
  r.kept_bytes = 0;
  r.overflowed = true;
}

// The signals kept while the objects were read, in order, but those sent before the reply of
// serial `sent` (when it came from their sender).
void Bluez::replay(std::deque<dbus::Message> kept, std::optional<std::uint32_t> sent) {
  for (const dbus::Message& m : kept) {
    if (sent && sent_before(dbus_message_get_serial(m.get()), *sent)) continue;
    const char* member = dbus_message_get_member(m.get());
    bluez_signal(m.get(), member, properties_changed_signal(dbus_message_get_interface(m.get()), member));
  }
}

void Bluez::owner_changed(const std::string& old_owner, const std::string& new_owner) {
  ++owner_changes_;
  owner_ = new_owner;
  if (reading_) {  // of the BlueZ that left: what it kept goes with it
    reading_->kept.clear();
    reading_.reset();
  }
  if (!old_owner.empty()) left();
  if (!new_owner.empty())
    asio::co_spawn(executor(), [self = shared_from_this()] { return self->come_back(); }, asio::detached);
}

void Bluez::left() {
  // Its objects went with it, without a signal: as if each had been removed, so that connected
  // devices are disconnected, their streams end and connections waiting for services fail.
  std::vector<std::string> paths;
  for (const auto& [path, ifaces] : objects_) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    auto o = objects_.find(path);
    if (o == objects_.end()) continue;
    std::vector<std::string> names;
    for (const auto& [name, props] : o->second) names.push_back(name);
    interfaces_removed(path, names);
  }
  if (on_left_) on_left_();
}

asio::awaitable<void> Bluez::come_back() {
  const std::uint64_t owner_changes = owner_changes_;
  ++reads_;
  const Status read = co_await read_objects();
  if (--reads_ == 0) read_done_.cancel();
  // Gone again meanwhile: what is there now has been handled by its own change.
  if (owner_changes == owner_changes_ && on_back_) on_back_(read);
}

asio::awaitable<void> Bluez::settled() {
  while (reads_ > 0) {
    asio::error_code ec;
    co_await read_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

std::vector<std::string> Bluez::adapters() const {
  std::vector<std::string> out;
  for (const auto& [path, ifaces] : objects_)
    if (ifaces.count(kAdapter)) out.push_back(path);
  std::sort(out.begin(), out.end(), adapter_less);
  return out;
}

Result<std::string> Bluez::adapter_description(const std::string& adapter) const {
  const dbus::Props* p = props(adapter, kAdapter);
  if (!p) return Error(fmt::format("adapter {} is gone", adapter));
  auto text = [&](const char* key) {
    const dbus::Value* v = find(*p, key);
    return v && v->str() ? *v->str() : std::string("?");
  };
  const dbus::Value* powered = find(*p, "Powered");
  return fmt::format("{} ({}, \"{}\", {})", adapter.substr(std::strlen(kBluezPrefix)), text("Address"), text("Alias"),
                     powered && powered->boolean() && *powered->boolean() ? "powered" : "not powered");
}

const dbus::Props* Bluez::props(const std::string& path, const char* interface) const {
  auto o = objects_.find(path);
  if (o == objects_.end()) return nullptr;
  auto i = o->second.find(interface);
  return i == o->second.end() ? nullptr : &i->second;
}

bool Bluez::has_device(const std::string& path) const { return props(path, kDevice) != nullptr; }

std::optional<DeviceProperties> Bluez::device_properties(const std::string& path) const {
  const dbus::Props* p = props(path, kDevice);
  if (!p) return std::nullopt;
  DeviceProperties out;
  if (const dbus::Value* v = find(*p, "Name"); v && v->str()) out.local_name = *v->str();
  if (const dbus::Value* v = find(*p, "RSSI"))
    if (auto n = v->integer()) out.rssi = std::int16_t(*n);
  for (const std::string& s : strings(find(*p, "UUIDs")))
    if (auto u = uuid_from(s)) out.services.push_back(*u);
  return out;
}

bool Bluez::device_connected(const std::string& path) const {
  const dbus::Props* p = props(path, kDevice);
  const dbus::Value* v = p ? find(*p, "Connected") : nullptr;
  return v && v->boolean() && *v->boolean();
}

// ---- signals ----

namespace {

void dropped(DBusMessage* m, const char* why) {
  const char* sender = dbus_message_get_sender(m);
  const char* path = dbus_message_get_path(m);
  QZ_DEBUG(kTarget, "Dropped the signal {} from {} at {}: {}", dbus_message_get_member(m), sender ? sender : "?",
           path ? path : "?", why);
}

}  // namespace

void Bluez::on_signal(DBusMessage* m) {
  const char* interface = dbus_message_get_interface(m);
  const char* member = dbus_message_get_member(m);
  if (!interface || !member) return;
  // Anyone on the bus may send a signal to this connection: the bus alone speaks for the names,
  // and only org.bluez's owner of the moment for BlueZ's objects. What a signal holds is read only
  // once its signature is the one its member has.
  const char* sender = dbus_message_get_sender(m);
  const bool properties = properties_changed_signal(interface, member);
  if (!properties && std::strcmp(interface, kObjectManager) != 0) {
    if (std::strcmp(interface, DBUS_INTERFACE_DBUS) != 0 || std::strcmp(member, "NameOwnerChanged") != 0) return;
    if (!sender || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) return dropped(m, "not from the bus");
    if (!dbus_message_has_signature(m, "sss")) return dropped(m, "arguments of the wrong type");
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                              &new_owner, DBUS_TYPE_INVALID) &&
        std::strcmp(name, kService) == 0)
      owner_changed(old_owner, new_owner);
    return;
  }
  // (No owner: the empty name, which no sender has.)
  if (!sender || std::strcmp(sender, owner_.c_str()) != 0) return dropped(m, "not from the owner of org.bluez");
  if (reading_) return keep(m);
  bluez_signal(m, member, properties);
}

void Bluez::bluez_signal(DBusMessage* m, const char* member, bool properties) {
  DBusMessageIter it;
  dbus_message_iter_init(m, &it);
  if (properties) {
    const char* path = dbus_message_get_path(m);
    if (!path) return;
    if (!dbus_message_has_signature(m, "sa{sv}as")) return dropped(m, "arguments of the wrong type");
    const char* iface = nullptr;
    dbus_message_iter_get_basic(&it, &iface);
    dbus_message_iter_next(&it);
    if (std::strcmp(iface, kGattChar) == 0) {
      // The hot path: a notification is a change of Value alone; its bytes are read in place.
      DBusMessageIter array;
      dbus_message_iter_recurse(&it, &array);
      dbus::Props others;
      while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&array, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        if (std::strcmp(key, "Value") == 0) {
          dbus_message_iter_recurse(&entry, &variant);
          if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY &&
              dbus_message_iter_get_element_type(&variant) == DBUS_TYPE_BYTE) {
            DBusMessageIter bytes;
            dbus_message_iter_recurse(&variant, &bytes);
            const std::uint8_t* data = nullptr;
            int n = 0;
            dbus_message_iter_get_fixed_array(&bytes, &data, &n);
            value_changed(path, std::span<const std::uint8_t>(data, std::size_t(n)));
          } else {
            QZ_DEBUG(kTarget, "Skipped {}.Value of {}: a value of the wrong type", kGattChar, path);
          }
        } else {
          others.insert_or_assign(key, dbus::read_value(&entry));
        }
        dbus_message_iter_next(&array);
      }
      if (!others.empty()) properties_changed(path, iface, std::move(others), {});
      return;
    }
    dbus::Props changed = dbus::read_props(&it);
    dbus::Value invalidated = dbus::read_value(&it);
    properties_changed(path, iface, std::move(changed), strings(&invalidated));
    return;
  }
  if (std::strcmp(member, "InterfacesAdded") == 0) {
    if (!dbus_message_has_signature(m, "oa{sa{sv}}")) return dropped(m, "arguments of the wrong type");
    const char* path = nullptr;
    dbus_message_iter_get_basic(&it, &path);
    dbus_message_iter_next(&it);
    interfaces_added(path, dbus::read_interfaces(&it));
  } else if (std::strcmp(member, "InterfacesRemoved") == 0) {
    if (!dbus_message_has_signature(m, "oas")) return dropped(m, "arguments of the wrong type");
    const char* path = nullptr;
    dbus_message_iter_get_basic(&it, &path);
    dbus_message_iter_next(&it);
    dbus::Value names = dbus::read_value(&it);
    interfaces_removed(path, strings(&names));
  }
}

void Bluez::interfaces_added(const std::string& path, dbus::Interfaces added) {
  if (!mirrorable(path, added)) return;
  dbus::Interfaces& ifaces = objects_[path];
  for (auto& [name, p] : added) {
    if (name == kGattChar)
      if (auto u = uuid_value(find(p, "UUID"))) char_uuids_[path] = *u;
    const bool device = name == kDevice;
    dbus::Props& stored = ifaces[name];
    for (auto& [k, v] : p) stored.insert_or_assign(k, v);
    if (device) device_event(path, stored, true);
  }
}

void Bluez::interfaces_removed(const std::string& path, const std::vector<std::string>& names) {
  auto o = objects_.find(path);
  if (o == objects_.end()) return;
  for (const std::string& name : names) {
    if (name == kDevice) {
      const bool was_connected = device_connected(path);
      close_notifications(path);
      resolve_waiters(path, false);
      if (was_connected) events_->push(Event{EventKind::DeviceDisconnected, path});
    }
    if (name == kGattChar) {
      if (last_route_.path == path) last_route_ = Route{};
      char_uuids_.erase(path);
      echoes_.erase(path);
    }
    o->second.erase(name);
  }
  if (o->second.empty()) objects_.erase(o);
}

void Bluez::properties_changed(const std::string& path, const std::string& interface, dbus::Props changed,
                               const std::vector<std::string>& invalidated) {
  auto o = objects_.find(path);
  if (o == objects_.end()) return;  // not (or no longer) known
  auto i = o->second.find(interface);
  if (i == o->second.end()) return;
  keep_typed(path, interface, changed);
  for (const auto& [k, v] : changed) i->second.insert_or_assign(k, v);
  for (const std::string& k : invalidated) i->second.erase(k);
  if (interface == kAdapter) {
    if (const dbus::Value* powered = find(changed, "Powered"); powered && powered->boolean()) {
      Event e{EventKind::StateUpdate, path};
      e.state = *powered->boolean() ? CentralAdapterState::PoweredOn : CentralAdapterState::PoweredOff;
      events_->push(std::move(e));
    }
  } else if (interface == kDevice) {
    device_event(path, changed, false);
    if (const dbus::Value* c = find(changed, "Connected"); c && c->boolean() && !*c->boolean()) {
      close_notifications(path);
      resolve_waiters(path, false);
    }
    if (const dbus::Value* r = find(changed, "ServicesResolved"); r && r->boolean() && *r->boolean())
      resolve_waiters(path, true);
  }
}

void Bluez::device_event(const std::string& path, const dbus::Props& changed, bool added) {
  events_->push(Event{added ? EventKind::DeviceDiscovered : EventKind::DeviceUpdated, path});
  if (!added)
    if (const dbus::Value* c = find(changed, "Connected"); c && c->boolean())
      events_->push(Event{*c->boolean() ? EventKind::DeviceConnected : EventKind::DeviceDisconnected, path});
  if (const dbus::Value* md = find(changed, "ManufacturerData"); md && md->dict()) {
    Event e{EventKind::ManufacturerDataAdvertisement, path};
    for (const auto& [k, v] : *md->dict()) {
      auto id = k.integer();
      if (id && v.bytes()) e.manufacturer_data[std::uint16_t(*id)] = *v.bytes();
    }
    events_->push(std::move(e));
  }
  if (const dbus::Value* sd = find(changed, "ServiceData"); sd && sd->dict()) {
    Event e{EventKind::ServiceDataAdvertisement, path};
    for (const auto& [k, v] : *sd->dict())
      if (k.str() && v.bytes()) e.service_data[*k.str()] = *v.bytes();
    events_->push(std::move(e));
  }
  if (const dbus::Value* u = find(changed, "UUIDs"); u && u->list()) {
    Event e{EventKind::ServicesAdvertisement, path};
    e.services = strings(u);
    events_->push(std::move(e));
  }
}

void Bluez::value_changed(std::string_view path, std::span<const std::uint8_t> value) {
  if (!echoes_.empty()) {
    if (auto e = echoes_.find(std::string(path)); e != echoes_.end()) {
      if (e->second.in_flight) {  // held until the read's value says which change is its own
        e->second.held.emplace_back(value.begin(), value.end());
        return;
      }
      const bool echo = std::ranges::equal(e->second.value, value) && std::chrono::steady_clock::now() < e->second.until;
      echoes_.erase(e);
      if (echo) return;  // the change BlueZ signals for our own read
    }
  }
  deliver(path, value);
}

void Bluez::deliver(std::string_view path_view, std::span<const std::uint8_t> value) {
  if (streams_.empty()) return;
  if (path_view == last_route_.path) {
    if (auto stream = last_route_.stream.lock(); stream && !stream->closed()) {
      stream->push(last_route_.uuid, value);
      return;
    }
  }
  const std::string path(path_view);
  auto s = streams_.find(device_of(path));
  if (s == streams_.end()) return;
  auto u = char_uuids_.find(path);
  if (u == char_uuids_.end()) return;
  last_route_ = Route{path, s->second, u->second};
  // A copy: the receiver may end the stream, which drops it from streams_.
  auto stream = s->second;
  stream->push(u->second, value);
}

void Bluez::resolve_waiters(const std::string& device, bool resolved) {
  for (Waiter& w : waiters_) {
    if (w.device != device && !device.empty()) continue;
    *w.resolved = resolved;
    w.timer->cancel();
  }
}

void Bluez::on_lost() {
  events_->close();
  for (auto& [path, stream] : streams_) stream->close();
  streams_.clear();
  echoes_.clear();
  for (Waiter& w : waiters_) w.timer->cancel();
  if (on_lost_) {
    auto h = std::move(on_lost_);
    h();
  }
}

// ---- calls ----

asio::awaitable<Status> Bluez::call_simple(std::string path, const char* interface, const char* member,
                                           int timeout_ms) {
  auto reply = co_await conn_->call(dbus::method_call(kService, path, interface, member), timeout_ms);
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

asio::awaitable<Status> Bluez::set_discovery_filter(std::string adapter, std::vector<Uuid> uuids) {
  std::vector<std::string> texts;
  for (const Uuid& u : uuids) texts.push_back(u.text());
  auto msg = dbus::method_call(kService, adapter, kAdapter, "SetDiscoveryFilter");
  dbus::Writer(msg.get()).dict({{"UUIDs", std::move(texts)}});
  auto reply = co_await conn_->call(std::move(msg));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

asio::awaitable<Status> Bluez::start_discovery(std::string adapter) {
  co_return co_await call_simple(std::move(adapter), kAdapter, "StartDiscovery");
}

asio::awaitable<Status> Bluez::stop_discovery(std::string adapter) {
  co_return co_await call_simple(std::move(adapter), kAdapter, "StopDiscovery");
}

asio::awaitable<Status> Bluez::connect(std::string device) {
  co_return co_await call_simple(std::move(device), kDevice, "Connect", kConnectLimitMs);
}

asio::awaitable<Status> Bluez::disconnect(std::string device) {
  co_return co_await call_simple(std::move(device), kDevice, "Disconnect");
}

asio::awaitable<Status> Bluez::wait_services_resolved(std::string device, std::chrono::milliseconds limit) {
  asio::steady_timer timer(conn_->executor());
  bool resolved_flag = false;
  // Registered before the read, so a change between the read and the wait is not missed.
  waiters_.push_back(Waiter{device, &timer, &resolved_flag});
  struct Unregister {
    std::vector<Waiter>& waiters;
    asio::steady_timer* timer;
    ~Unregister() {
      std::erase_if(waiters, [&](const Waiter& w) { return w.timer == timer; });
    }
  } unregister{waiters_, &timer};
  timer.expires_after(limit);

  auto get = dbus::method_call(kService, device, kProperties, "Get");
  dbus::Writer(get.get()).string(kDevice).string("ServicesResolved");
  auto reply = co_await conn_->call(std::move(get));
  if (!reply) co_return std::move(reply).error();
  DBusMessageIter it;
  dbus_message_iter_init(reply->get(), &it);
  dbus::Value v = dbus::read_value(&it);
  if (v.boolean() && *v.boolean()) co_return Status{};
  // Any other type counts as not resolved yet: the signal or the limit decides.
  if (!v.boolean()) QZ_DEBUG(kTarget, "Skipped {}.ServicesResolved of {}: a value of the wrong type", kDevice, device);

  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const bool signalled = ec == asio::error::operation_aborted;
  if (!conn_->connected()) co_return Error(dbus::kConnectionLost);
  if (signalled && resolved_flag) co_return Status{};
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Error(dbus::kCancelled);
  if (signalled) co_return Error("the device disconnected before its services were resolved");
  co_return Error(fmt::format("services not resolved within {} s", limit.count() / 1000.0));
}

std::vector<Characteristic> Bluez::characteristics(const std::string& device) const {
  std::vector<Characteristic> out;
  const std::string prefix = device + "/";
  for (const auto& [path, ifaces] : objects_) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    auto c = ifaces.find(kGattChar);
    if (c == ifaces.end()) continue;
    Characteristic ch;
    ch.path = path;
    auto u = uuid_value(find(c->second, "UUID"));
    if (!u) continue;
    ch.uuid = *u;
    if (const dbus::Value* s = find(c->second, "Service"); s && s->str())
      if (const dbus::Props* sp = props(*s->str(), kGattService))
        if (auto su = uuid_value(find(*sp, "UUID"))) ch.service_uuid = *su;
    for (const std::string& flag : strings(find(c->second, "Flags")))
      for (const Flag& f : kFlags)
        if (flag == f.name) ch.properties |= f.bit;
    out.push_back(std::move(ch));
  }
  for (const auto& [path, ifaces] : objects_) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    auto d = ifaces.find(kGattDesc);
    if (d == ifaces.end()) continue;
    const dbus::Value* owner = find(d->second, "Characteristic");
    auto u = uuid_value(find(d->second, "UUID"));
    if (!owner || !owner->str() || !u) continue;
    for (Characteristic& ch : out)
      if (ch.path == *owner->str()) ch.descriptors.push_back(*u);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());  // an ordered set
  return out;
}

asio::awaitable<Status> Bluez::start_notify(std::string characteristic) {
  co_return co_await call_simple(std::move(characteristic), kGattChar, "StartNotify");
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Bluez::read_value(std::string characteristic) {
  // BlueZ signals the value it read as a change of Value, which is no notification. Changes that
  // come while the read runs are held until its value tells which one is the read's own.
  echoes_[characteristic] = Echo{{}, {}, true, {}};
  auto msg = dbus::method_call(kService, characteristic, kGattChar, "ReadValue");
  dbus::Writer(msg.get()).dict({});
  auto reply = co_await conn_->call(std::move(msg));
  std::vector<std::vector<std::uint8_t>> held;
  if (auto e = echoes_.find(characteristic); e != echoes_.end() && e->second.in_flight) {
    held = std::move(e->second.held);
    echoes_.erase(e);
  }
  std::optional<std::vector<std::uint8_t>> value;
  if (reply) {
    DBusMessageIter it;
    dbus_message_iter_init(reply->get(), &it);
    dbus::Value v = dbus::read_value(&it);
    if (v.bytes())
      value = std::move(*std::get_if<dbus::Bytes>(&v.v));
    else
      QZ_DEBUG(kTarget, "Skipped the ReadValue reply of {}: a value of the wrong type", characteristic);
  }
  bool seen = false;
  for (const auto& h : held) {
    if (!seen && value && h == *value)
      seen = true;
    else
      deliver(characteristic, h);
  }
  if (value && !seen && alive())
    echoes_[characteristic] = Echo{*value, std::chrono::steady_clock::now() + kEchoWindow, false, {}};
  if (!reply) co_return std::move(reply).error();
  if (!value) co_return Error(kUnexpectedReadValue);
  co_return std::move(*value);
}

std::shared_ptr<NotificationStream> Bluez::open_notifications(const std::string& device) {
  auto stream = std::make_shared<NotificationStream>(conn_->executor());
  if (!alive()) {
    stream->close();
    return stream;
  }
  last_route_ = Route{};
  auto& slot = streams_[device];
  if (slot) slot->close();
  slot = stream;
  return stream;
}

void NotificationStream::push(const Uuid& uuid, std::span<const std::uint8_t> value) {
  if (closed_) return;
  if (!receiver_) {
    kept_.push_back(Notification{uuid, {value.begin(), value.end()}});
    return;
  }
  delivering_ = true;
  receiver_(uuid, value);
  delivering_ = false;
  if (closed_) receiver_ = nullptr;  // closed by the receiver itself
}

void NotificationStream::close() {
  closed_ = true;
  if (!delivering_) receiver_ = nullptr;
  closed_timer_.cancel();
}

asio::awaitable<void> NotificationStream::attach(Receiver r) {
  if (closed_) co_return;
  receiver_ = std::move(r);
  while (!closed_) {
    asio::error_code ec;
    co_await closed_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Bluez::close_notifications(const std::string& device, const NotificationStream* stream) {
  last_route_ = Route{};
  auto it = streams_.find(device);
  if (it == streams_.end() || (stream && it->second.get() != stream)) return;
  it->second->close();
  streams_.erase(it);
}

}  // namespace qz::ble
