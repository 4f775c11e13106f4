// A small D-Bus client on libdbus-1, driven by one Asio worker: libdbus's watches and time-outs
// become waits on that worker's io_context, dispatch is posted (never run from inside a watch or
// a filter), method calls are awaitables completed by their pending calls, and one filter routes
// every signal. Every member of Connection must be used on its executor's thread.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "utils/result.h"

namespace qz::ble::dbus {

struct MessageUnref {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct ScopedError : DBusError {
  ScopedError() { dbus_error_init(this); }
  ~ScopedError() { dbus_error_free(this); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;
  bool set() const { return dbus_error_is_set(this); }
};

// The text of every failure caused by a lost bus connection, and of a call whose wait was cancelled.
inline constexpr const char* kConnectionLost = "D-Bus connection lost";
inline constexpr const char* kCancelled = "cancelled";

// Whether a failed call was answered with an error (by its peer, the bus or libdbus's time-out),
// not ended on this side by a lost bus or a cancelled wait.
inline bool answered(const Error& e) { return e.message != kConnectionLost && e.message != kCancelled; }

// A D-Bus value as read from a message. Strings, object paths and signatures are text; arrays of
// bytes are Bytes; arrays of dict entries are Dict (in message order).
struct Value;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<Value, Value>>;
struct Value {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, List, Dict> v;

  const std::string* str() const { return std::get_if<std::string>(&v); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&v); }
  const List* list() const { return std::get_if<List>(&v); }
  const Dict* dict() const { return std::get_if<Dict>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  std::optional<std::int64_t> integer() const;
};

// Properties of one interface; interfaces of one object.
using Props = std::map<std::string, Value, std::less<>>;
using Interfaces = std::map<std::string, Props, std::less<>>;

// Reads the current argument (and advances), whatever its type.
Value read_value(DBusMessageIter* it);
// a{sv} as properties; a{sa{sv}} as interfaces. A dictionary of another type is skipped (a Debug
// record), read as empty.
Props read_props(DBusMessageIter* it);
Interfaces read_interfaces(DBusMessageIter* it);
// Whether the current argument is a dictionary with keys of `key_type` and values of `value_type`
// (an empty one has any).
bool dict_of(DBusMessageIter* it, int key_type, int value_type);
// The D-Bus signature of the current argument ("a{sv}"), for records.
std::string signature_of(DBusMessageIter* it);

// Argument writing.
class Writer {
 public:
  explicit Writer(DBusMessage* m) { dbus_message_iter_init_append(m, &it_); }
  Writer& string(const std::string& s);
  Writer& object_path(const std::string& s);
  // a{sv} with entries of the given kinds.
  struct Entry {
    std::string key;
    std::variant<std::string, bool, std::vector<std::string>> value;
  };
  Writer& dict(const std::vector<Entry>& entries);

 private:
  DBusMessageIter it_;
};

Message method_call(const char* destination, const std::string& path, const char* interface, const char* member);
// "name: message" of an error reply.
Error error_of(DBusMessage* reply);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using SignalHandler = std::function<void(DBusMessage*)>;
  using LostHandler = std::function<void()>;

  // Opens a private connection to the bus at `address` and registers on it (Hello) within
  // `timeout`, on `executor`'s thread. Losing the bus later never ends the process.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> open(asio::any_io_executor executor,
                                                                   std::string address,
                                                                   std::chrono::milliseconds timeout);
  // DBUS_SYSTEM_BUS_ADDRESS, else the system bus's standard socket.
  static std::string system_bus_address();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The reply of a method call, or its error (an error reply, the time-out, a lost bus). A
  // cancelled wait cancels the call.
  asio::awaitable<Result<Message>> call(Message msg, int timeout_ms = DBUS_TIMEOUT_USE_DEFAULT);
  // AddMatch, awaited.
  asio::awaitable<Status> add_match(std::string rule);

  // Every signal goes to the one handler, in arrival order, from the dispatch.
  void on_signal(SignalHandler h) { on_signal_ = std::move(h); }
  // Called once when the bus connection is lost, after which every call fails at once.
  void on_lost(LostHandler h) { on_lost_ = std::move(h); }

  bool connected() const noexcept { return !lost_; }
  // The bus's address, as opened.
  const std::string& address() const noexcept { return address_; }
  const asio::any_io_executor& executor() const noexcept { return executor_; }
  DBusConnection* raw() const noexcept { return conn_; }

 private:
  struct FdWatch;
  struct TimeoutState;
  struct PendingBase;
  template <class Handler>
  struct PendingOp;

  Connection(asio::any_io_executor executor, DBusConnection* conn, std::string address);
  void install();
  void schedule_dispatch();
  void dispatch();
  void lose();
  void arm(const std::shared_ptr<FdWatch>& w);
  void arm(const std::shared_ptr<TimeoutState>& t);

  static dbus_bool_t add_watch(DBusWatch* w, void* data);
  static void remove_watch(DBusWatch* w, void* data);
  static void toggle_watch(DBusWatch* w, void* data);
  static dbus_bool_t add_timeout(DBusTimeout* t, void* data);
  static void remove_timeout(DBusTimeout* t, void* data);
  static void toggle_timeout(DBusTimeout* t, void* data);
  static void dispatch_status(DBusConnection* c, DBusDispatchStatus status, void* data);
  static void wakeup(void* data);
  static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* data);

  asio::any_io_executor executor_;
  DBusConnection* conn_;
  std::string address_;
  std::unordered_map<int, std::shared_ptr<FdWatch>> fds_;
  std::unordered_map<DBusTimeout*, std::shared_ptr<TimeoutState>> timeouts_;
  std::vector<std::weak_ptr<PendingBase>> pending_;  // calls awaiting their replies
  bool dispatch_posted_ = false;
  bool in_watch_ = false;  // inside dbus_watch_handle: the handler drains when it returns
  bool lost_ = false;
  SignalHandler on_signal_;
  LostHandler on_lost_;
};

}  // namespace qz::ble::dbus
