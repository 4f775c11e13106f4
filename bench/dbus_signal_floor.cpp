// The floor of receiving BLE notifications through libdbus: a minimal receiver of the same
// PropertiesChanged signals the module receives, with no Python, no Asio and no other work. It
// blocks in libdbus's own read loop, pops each message, finds the Value bytes and notes the
// arrival. ble_notify_bench.py runs it beside the Python receivers in the same run.
//
//     dbus_signal_floor COUNT      (bus address from DBUS_SYSTEM_BUS_ADDRESS)
//
// Prints READY once subscribed, then one JSON line in the bench's receiver format.
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

std::int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The bytes of a "Value" entry of a GattCharacteristic1 PropertiesChanged, or null.
const std::uint8_t* value_of(DBusMessage* m, int* n) {
  if (!dbus_message_is_signal(m, DBUS_INTERFACE_PROPERTIES, "PropertiesChanged")) return nullptr;
  DBusMessageIter it, array, entry, variant, bytes;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return nullptr;
  const char* iface = nullptr;
  dbus_message_iter_get_basic(&it, &iface);
  if (std::strcmp(iface, "org.bluez.GattCharacteristic1") != 0 || !dbus_message_iter_next(&it)) return nullptr;
  dbus_message_iter_recurse(&it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    dbus_message_iter_recurse(&array, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    if (std::strcmp(key, "Value") == 0) {
      dbus_message_iter_recurse(&entry, &variant);
      if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return nullptr;
      dbus_message_iter_recurse(&variant, &bytes);
      const std::uint8_t* data = nullptr;
      dbus_message_iter_get_fixed_array(&bytes, &data, n);
      return data;
    }
    dbus_message_iter_next(&array);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 20000;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || count < 2) {
    std::fprintf(stderr, "usage: DBUS_SYSTEM_BUS_ADDRESS=... %s COUNT\n", argv[0]);
    return 2;
  }
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(address, &err);
  if (!conn || !dbus_bus_register(conn, &err)) {
    std::fprintf(stderr, "%s\n", err.message ? err.message : "cannot connect");
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  dbus_bus_add_match(conn,
                     "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                     "path_namespace='/org/bluez'",
                     &err);
  if (dbus_error_is_set(&err)) {
    std::fprintf(stderr, "%s\n", err.message);
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  struct Arrival {
    std::int64_t at;
    std::uint64_t seq, sent;
  };
  std::vector<Arrival> arrivals;
  arrivals.reserve(std::size_t(count));
  std::int64_t cpu_first = 0, cpu_last = 0;
  while (long(arrivals.size()) < count && dbus_connection_read_write(conn, -1)) {
    while (DBusMessage* m = dbus_connection_pop_message(conn)) {
      int n = 0;
      const std::uint8_t* v = value_of(m, &n);
      if (v && n >= 16) {
        arrivals.push_back({now_ns(CLOCK_MONOTONIC), le64(v), le64(v + 8)});
        if (arrivals.size() == 1) cpu_first = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        if (long(arrivals.size()) == count) cpu_last = now_ns(CLOCK_PROCESS_CPUTIME_ID);
      }
      dbus_message_unref(m);
    }
  }
  const std::size_t n = arrivals.size();
  if (n < 2) {
    std::printf("{\"name\": \"libdbus floor\", \"received\": %zu}\n", n);
    return 0;
  }
  bool in_order = true;
  std::vector<double> lat;
  for (std::size_t i = 0; i < n; ++i) {
    if (i && arrivals[i].seq <= arrivals[i - 1].seq) in_order = false;
    lat.push_back(double(arrivals[i].at - std::int64_t(arrivals[i].sent)) / 1e3);
  }
  std::sort(lat.begin(), lat.end());
  const double span = double(arrivals.back().at - arrivals.front().at) / 1e9;
  if (!cpu_last) cpu_last = now_ns(CLOCK_PROCESS_CPUTIME_ID);
  std::printf(
      "{\"name\": \"libdbus floor\", \"received\": %zu, \"in_order\": %s, \"per_s\": %.1f, \"p50_us\": %.1f, "
      "\"p99_us\": %.1f, \"cpu_us\": %.3f}\n",
      n, in_order ? "true" : "false", span > 0 ? double(n - 1) / span : 0.0, lat[n / 2],
      lat[std::min(n - 1, n * 99 / 100)], double(cpu_last - cpu_first) / 1e3 / double(n - 1));
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return 0;
}
