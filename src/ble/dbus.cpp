#include "ble/dbus.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <system_error>
#include <cstdlib>
#include <optional>
#include <mutex>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "callback/lane.h"
#include "utils/log.h"

namespace qz::ble::dbus {

// ---- values ----

std::optional<std::int64_t> Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::int64_t(*u);
  return std::nullopt;
}

namespace {

constexpr const char* kTarget = "qz_device_sdk::ble::dbus";

template <class T>
T basic(DBusMessageIter* it) {
  T out{};
  dbus_message_iter_get_basic(it, &out);
  return out;
}

}  // namespace

Value read_value(DBusMessageIter* it) {
  Value out;
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_BOOLEAN: out.v = basic<dbus_bool_t>(it) != 0; break;
    case DBUS_TYPE_BYTE: out.v = std::uint64_t(basic<std::uint8_t>(it)); break;
    case DBUS_TYPE_INT16: out.v = std::int64_t(basic<dbus_int16_t>(it)); break;
    case DBUS_TYPE_UINT16: out.v = std::uint64_t(basic<dbus_uint16_t>(it)); break;
    case DBUS_TYPE_INT32: out.v = std::int64_t(basic<dbus_int32_t>(it)); break;
    case DBUS_TYPE_UINT32: out.v = std::uint64_t(basic<dbus_uint32_t>(it)); break;
    case DBUS_TYPE_INT64: out.v = std::int64_t(basic<dbus_int64_t>(it)); break;
    case DBUS_TYPE_UINT64: out.v = std::uint64_t(basic<dbus_uint64_t>(it)); break;
    case DBUS_TYPE_DOUBLE: out.v = basic<double>(it); break;
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: out.v = std::string(basic<const char*>(it)); break;
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      out = read_value(&sub);
      break;
    }
    case DBUS_TYPE_ARRAY: {
      DBusMessageIter sub;
      const int element = dbus_message_iter_get_element_type(it);
      dbus_message_iter_recurse(it, &sub);
      if (element == DBUS_TYPE_BYTE) {
        const std::uint8_t* data = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&sub, &data, &n);
        out.v = Bytes(data, data + n);
      } else if (element == DBUS_TYPE_DICT_ENTRY) {
        Dict d;
        while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
          DBusMessageIter entry;
          dbus_message_iter_recurse(&sub, &entry);
          Value key = read_value(&entry);
          Value value = read_value(&entry);
          d.emplace_back(std::move(key), std::move(value));
          dbus_message_iter_next(&sub);
        }
        out.v = std::move(d);
      } else {
        List l;
        while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) l.push_back(read_value(&sub));
        out.v = std::move(l);
      }
      break;
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      List l;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) l.push_back(read_value(&sub));
      out.v = std::move(l);
      break;
    }
    default: break;  // unix fds and anything unknown: no value
  }
  dbus_message_iter_next(it);
  return out;
}

std::string signature_of(DBusMessageIter* it) {
  char* sig = dbus_message_iter_get_signature(it);
  std::string out = sig ? sig : "";
  dbus_free(sig);
  return out;
}

bool dict_of(DBusMessageIter* it, int key_type, int value_type) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(it) != DBUS_TYPE_DICT_ENTRY)
    return false;
  DBusMessageIter sub, first;
  dbus_message_iter_recurse(it, &sub);
  if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_DICT_ENTRY) return true;  // empty
  // The entries of an array share one type: the first entry's tells for all.
  dbus_message_iter_recurse(&sub, &first);
  if (dbus_message_iter_get_arg_type(&first) != key_type) return false;
  dbus_message_iter_next(&first);
  return dbus_message_iter_get_arg_type(&first) == value_type;
}

namespace {

// A string-keyed dictionary (`a{s…}`) whose values have the D-Bus type `value_type`, each read by
// `read`. A peer chooses the types of what it sends: any other shape is skipped, never read.
template <class Map, class ReadValue>
Map read_string_dict(DBusMessageIter* it, const char* what, int value_type, ReadValue read) {
  Map out;
  if (dict_of(it, DBUS_TYPE_STRING, value_type)) {
    DBusMessageIter sub;
    dbus_message_iter_recurse(it, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry;
      dbus_message_iter_recurse(&sub, &entry);
      std::string key = basic<const char*>(&entry);
      dbus_message_iter_next(&entry);
      out.insert_or_assign(std::move(key), read(&entry));
      dbus_message_iter_next(&sub);
    }
  } else if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INVALID) {
    QZ_DEBUG(kTarget, "Skipped {} of the wrong type: {}", what, signature_of(it));
  }
  dbus_message_iter_next(it);
  return out;
}

}  // namespace

Props read_props(DBusMessageIter* it) {
  return read_string_dict<Props>(it, "properties", DBUS_TYPE_VARIANT, read_value);
}

Interfaces read_interfaces(DBusMessageIter* it) {
  return read_string_dict<Interfaces>(it, "interfaces", DBUS_TYPE_ARRAY, read_props);
}

// ---- writing ----

namespace {
void append_string(DBusMessageIter* it, int type, const std::string& s) {
  const char* p = s.c_str();
  dbus_message_iter_append_basic(it, type, &p);
}
}  // namespace

Writer& Writer::string(const std::string& s) {
  append_string(&it_, DBUS_TYPE_STRING, s);
  return *this;
}

Writer& Writer::object_path(const std::string& s) {
  append_string(&it_, DBUS_TYPE_OBJECT_PATH, s);
  return *this;
}

Writer& Writer::dict(const std::vector<Entry>& entries) {
  DBusMessageIter array;
  dbus_message_iter_open_container(&it_, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (const Entry& e : entries) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    append_string(&entry, DBUS_TYPE_STRING, e.key);
    if (auto* s = std::get_if<std::string>(&e.value)) {
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
      append_string(&variant, DBUS_TYPE_STRING, *s);
    } else if (auto* b = std::get_if<bool>(&e.value)) {
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_bool_t v = *b;
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
    } else {
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
      DBusMessageIter list;
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &list);
      for (const std::string& s : std::get<std::vector<std::string>>(e.value)) append_string(&list, DBUS_TYPE_STRING, s);
      dbus_message_iter_close_container(&variant, &list);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&it_, &array);
  return *this;
}

Message method_call(const char* destination, const std::string& path, const char* interface, const char* member) {
  return Message(dbus_message_new_method_call(destination, path.c_str(), interface, member));
}

Error error_of(DBusMessage* reply) {
  std::string text = dbus_message_get_error_name(reply) ? dbus_message_get_error_name(reply) : "error";
  const char* detail = nullptr;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &detail, DBUS_TYPE_INVALID) && detail && *detail)
    text += std::string(": ") + detail;
  return Error(std::move(text));
}

// ---- the connection on Asio ----

struct Connection::FdWatch {
  FdWatch(const asio::any_io_executor& ex, int fd) : sd(ex, fd) {}
  ~FdWatch() {
    asio::error_code ignored;
    sd.cancel(ignored);
    sd.release();  // the descriptor is libdbus's
  }
  asio::posix::stream_descriptor sd;
  std::optional<asio::posix::stream_descriptor> out;  // a duplicate while waiting to write (see arm)
  DBusWatch* read = nullptr;
  DBusWatch* write = nullptr;
  bool read_waiting = false;
  bool write_waiting = false;
};

struct Connection::TimeoutState {
  explicit TimeoutState(const asio::any_io_executor& ex, DBusTimeout* t) : timer(ex), timeout(t) {}
  asio::steady_timer timer;
  DBusTimeout* timeout;
  unsigned generation = 0;
};

struct Connection::PendingBase {
  virtual ~PendingBase() = default;
  virtual void complete(Result<Message> r) = 0;
  DBusPendingCall* call = nullptr;
  DBusConnection* conn = nullptr;  // kept alive by the pending call
  bool done = false;
};

template <class Handler>
struct Connection::PendingOp final : PendingBase {
  explicit PendingOp(Handler h) : handler(std::move(h)) {}
  Handler handler;
  void complete(Result<Message> r) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { h(std::move(r)); });
  }
};

Connection::Connection(asio::any_io_executor executor, DBusConnection* conn, std::string address)
    : executor_(std::move(executor)), conn_(conn), address_(std::move(address)) {}

Connection::~Connection() {
  dbus_connection_remove_filter(conn_, &Connection::filter, this);
  dbus_connection_close(conn_);
  dbus_connection_set_watch_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_dispatch_status_function(conn_, nullptr, nullptr, nullptr);
  dbus_connection_set_wakeup_main_function(conn_, nullptr, nullptr, nullptr);
  fds_.clear();
  timeouts_.clear();
  dbus_connection_unref(conn_);
}

std::string Connection::system_bus_address() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env && *env) return env;
  return "unix:path=/var/run/dbus/system_bus_socket";  // libdbus's own default
}

void Connection::install() {
  dbus_connection_set_exit_on_disconnect(conn_, FALSE);
  dbus_connection_set_watch_functions(conn_, &add_watch, &remove_watch, &toggle_watch, this, nullptr);
  dbus_connection_set_timeout_functions(conn_, &add_timeout, &remove_timeout, &toggle_timeout, this, nullptr);
  dbus_connection_set_dispatch_status_function(conn_, &dispatch_status, this, nullptr);
  dbus_connection_set_wakeup_main_function(conn_, &wakeup, this, nullptr);
  dbus_connection_add_filter(conn_, &filter, this, nullptr);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(asio::any_io_executor executor,
                                                                      std::string address,
                                                                      std::chrono::milliseconds timeout) {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { dbus_threads_init_default(); });
  ScopedError err;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), &err);
  if (!raw) co_return Error(err.set() ? std::string(err.name) + ": " + err.message : "cannot open " + address);
  // Destroyed on its own thread, where its waits live.
  std::shared_ptr<Connection> conn(new Connection(executor, raw, address), [executor](Connection* c) {
    asio::post(executor, [c] { delete c; });
  });
  conn->install();
  auto hello = method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  auto reply = co_await conn->call(std::move(hello), int(timeout.count()));
  if (!reply) co_return std::move(reply).error();
  const char* name = nullptr;
  if (!dbus_message_get_args(reply->get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      !dbus_bus_set_unique_name(raw, name))
    co_return Error("the bus gave no unique name");
  co_return conn;
}

asio::awaitable<Result<Message>> Connection::call(Message msg, int timeout_ms) {
  if (lost_) co_return Error(kConnectionLost);
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(conn_, msg.get(), &pending, timeout_ms)) co_return Error("out of memory");
  if (!pending) co_return Error(kConnectionLost);
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Message>)>(
      [this, pending](auto handler) {
        using Op = PendingOp<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler));
        op->call = pending;
        op->conn = conn_;
        // libdbus holds one reference to `op` until it finalises the pending call; a connected
        // cancellation slot holds another. `done` ends every use of the pending call.
        auto notify = [](DBusPendingCall* pc, void* data) {
          auto& op = *static_cast<std::shared_ptr<PendingBase>*>(data);
          if (op->done) return;
          op->done = true;
          Message reply(dbus_pending_call_steal_reply(pc));
          if (!reply || !dbus_connection_get_is_connected(op->conn))
            op->complete(Error(kConnectionLost));
          else if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR)
            op->complete(error_of(reply.get()));
          else
            op->complete(std::move(reply));
        };
        auto free_op = [](void* data) { delete static_cast<std::shared_ptr<PendingBase>*>(data); };
        auto* held = new std::shared_ptr<PendingBase>(op);
        if (!dbus_pending_call_set_notify(pending, notify, held, free_op)) {
          delete held;
          op->done = true;
          op->complete(Error("out of memory"));
          return;
        }
        std::erase_if(pending_, [](const std::weak_ptr<PendingBase>& w) { return w.expired(); });
        pending_.push_back(op);
        if (slot.is_connected()) {
          slot.assign([op, pending](asio::cancellation_type) {
            if (op->done) return;
            op->done = true;
            dbus_pending_call_cancel(pending);
            op->complete(Error(kCancelled));
          });
        }
        // A call completed before the notify was set (a connection already closed).
        if (dbus_pending_call_get_completed(pending)) notify(pending, held);
        (void)this;
      },
      asio::use_awaitable);
  dbus_pending_call_unref(pending);
  co_return result;
}

asio::awaitable<Status> Connection::add_match(std::string rule) {
  auto msg = method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
  Writer(msg.get()).string(rule);
  auto reply = co_await call(std::move(msg));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

void Connection::schedule_dispatch() {
  if (dispatch_posted_ || in_watch_) return;  // a watch being handled drains right after
  dispatch_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->dispatch_posted_ = false;
      self->dispatch();
    }
  });
}

void Connection::dispatch() {
  // A bounded batch per turn, so that a stream of signals never starves the worker's other work.
  // Signals are taken off the queue and routed here; libdbus's full dispatch (filters, object
  // tree, reply matching) runs only for the other messages.
  auto self = shared_from_this();  // a handler may drop the last other reference
  callback::Burst burst;  // the events of the messages read together are handed over once
  bool more = true;
  for (int i = 0; i < 256; ++i) {
    DBusMessage* m = dbus_connection_borrow_message(conn_);
    if (!m) {
      more = false;
      break;
    }
    // libdbus's own signals (Disconnected) go to the filter; they alone have serial 0, which no
    // message from the bus may have, so a signal from the bus costs no look at its interface.
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
        (dbus_message_get_serial(m) != 0 || !dbus_message_has_interface(m, DBUS_INTERFACE_LOCAL))) {
      dbus_connection_steal_borrowed_message(conn_, m);
      Message owned(m);
      if (on_signal_) on_signal_(owned.get());
    } else {
      dbus_connection_return_message(conn_, m);
      if (dbus_connection_dispatch(conn_) != DBUS_DISPATCH_DATA_REMAINS) {
        more = false;
        break;
      }
    }
  }
  if (more) schedule_dispatch();
}

void Connection::lose() {
  if (lost_) return;
  lost_ = true;
  // libdbus does not complete the calls of a closed connection through their notify functions.
  for (const auto& weak : std::exchange(pending_, {})) {
    auto op = weak.lock();
    if (!op || op->done) continue;
    op->done = true;
    dbus_pending_call_cancel(op->call);
    op->complete(Error(kConnectionLost));
  }
  if (on_lost_) {
    auto h = std::move(on_lost_);
    h();
  }
}

DBusHandlerResult Connection::filter(DBusConnection*, DBusMessage* m, void* data) {
  auto* self = static_cast<Connection*>(data);
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    self->lose();
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (self->on_signal_) self->on_signal_(m);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Connection::dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
  if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Connection*>(data)->schedule_dispatch();
}

void Connection::wakeup(void* data) { static_cast<Connection*>(data)->schedule_dispatch(); }

// -- watches: one stream_descriptor per fd, a wait per direction.
// libdbus expects level-triggered watches (it reads at most a few kilobytes per call and leaves the
// rest); Asio's epoll reactor registers descriptors edge-triggered, but every async_wait re-arms
// the fd with EPOLL_CTL_MOD, and the kernel then reports it again at once if it is still ready: a
// wait started after the handling sees a burst's tail.
// That re-arming also reports EPOLLOUT, on a socket that is nearly always writable, once Asio has
// added it to the fd's events (which it never takes back): each read would cost a second wake-up.
// So the fd itself is only ever waited on for reading; a wait to write, which is rare (libdbus
// writes at once while the socket takes it), goes to a duplicate of the fd made for that wait.
// What libdbus read is dispatched in the same turn: no posted dispatch, no second reactor pass.

namespace {
bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}
}  // namespace

void Connection::arm(const std::shared_ptr<FdWatch>& w) {
  auto on_ready = [weak = weak_from_this(), w](unsigned flag) {
    return [weak, w, flag](const asio::error_code& ec) {
      const bool reading = flag == DBUS_WATCH_READABLE;
      const bool aborted = ec == asio::error::operation_aborted;
      (reading ? w->read_waiting : w->write_waiting) = false;
      if (!reading && !aborted) w->out.reset();
      auto self = weak.lock();
      if (!self) return;
      auto current = [&] {
        auto it = self->fds_.find(w->sd.native_handle());
        return it != self->fds_.end() && it->second == w;
      };
      if (!current()) return;  // the fd's watches are gone
      DBusWatch* watch = reading ? w->read : w->write;
      if (!aborted && watch && dbus_watch_get_enabled(watch)) {
        self->in_watch_ = true;
        dbus_watch_handle(watch, ec ? (DBUS_WATCH_ERROR | DBUS_WATCH_HANGUP) : flag);
        self->in_watch_ = false;
        self->dispatch();
      }
      // Also after a cancelled wait: a watch of the fd may have been added meanwhile.
      if (current()) self->arm(w);
    };
  };
  if (w->read && !w->read_waiting && dbus_watch_get_enabled(w->read)) {
    w->read_waiting = true;
    w->sd.async_wait(asio::posix::descriptor_base::wait_read, on_ready(DBUS_WATCH_READABLE));
  }
  if (w->write && !w->write_waiting && dbus_watch_get_enabled(w->write)) {
    w->write_waiting = true;
    const int fd = w->sd.native_handle();
    if (writable_now(fd)) {
      asio::post(executor_, [h = on_ready(DBUS_WATCH_WRITABLE)] { h(asio::error_code()); });
      return;
    }
    try {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) throw std::system_error(errno, std::generic_category());
      w->out.emplace(executor_, copy);
      w->out->async_wait(asio::posix::descriptor_base::wait_write, on_ready(DBUS_WATCH_WRITABLE));
    } catch (const std::exception&) {
      w->out.reset();
      w->sd.async_wait(asio::posix::descriptor_base::wait_write, on_ready(DBUS_WATCH_WRITABLE));
    }
  }
}

dbus_bool_t Connection::add_watch(DBusWatch* watch, void* data) {
  auto* self = static_cast<Connection*>(data);
  const int fd = dbus_watch_get_unix_fd(watch);
  auto& w = self->fds_[fd];
  if (!w) {
    try {
      w = std::make_shared<FdWatch>(self->executor_, fd);
    } catch (const std::exception&) {
      self->fds_.erase(fd);
      return FALSE;
    }
  }
  const unsigned flags = dbus_watch_get_flags(watch);
  if (flags & DBUS_WATCH_READABLE) w->read = watch;
  if (flags & DBUS_WATCH_WRITABLE) w->write = watch;
  self->arm(w);
  return TRUE;
}

void Connection::remove_watch(DBusWatch* watch, void* data) {
  auto* self = static_cast<Connection*>(data);
  auto it = self->fds_.find(dbus_watch_get_unix_fd(watch));
  if (it == self->fds_.end()) return;
  auto w = it->second;
  if (w->read == watch) w->read = nullptr;
  if (w->write == watch) {
    w->write = nullptr;
    w->out.reset();
  }
  if (!w->read && !w->write) {
    // The waits end now (their handlers hold the watch until they have run).
    asio::error_code ignored;
    w->sd.cancel(ignored);
    self->fds_.erase(it);
  }
}

void Connection::toggle_watch(DBusWatch* watch, void* data) {
  auto* self = static_cast<Connection*>(data);
  auto it = self->fds_.find(dbus_watch_get_unix_fd(watch));
  if (it != self->fds_.end()) self->arm(it->second);  // a disabled direction stops at its next wake
}

// -- time-outs: a timer each, re-armed while enabled --

void Connection::arm(const std::shared_ptr<TimeoutState>& t) {
  const unsigned gen = ++t->generation;
  t->timer.cancel();
  if (!dbus_timeout_get_enabled(t->timeout)) return;
  t->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(t->timeout)));
  t->timer.async_wait([weak = weak_from_this(), t, gen](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || gen != t->generation || !self->timeouts_.count(t->timeout)) return;
    dbus_timeout_handle(t->timeout);
    self->schedule_dispatch();
    if (self->timeouts_.count(t->timeout) && gen == t->generation) self->arm(t);
  });
}

dbus_bool_t Connection::add_timeout(DBusTimeout* timeout, void* data) {
  auto* self = static_cast<Connection*>(data);
  auto t = std::make_shared<TimeoutState>(self->executor_, timeout);
  self->timeouts_[timeout] = t;
  self->arm(t);
  return TRUE;
}

void Connection::remove_timeout(DBusTimeout* timeout, void* data) {
  auto* self = static_cast<Connection*>(data);
  auto it = self->timeouts_.find(timeout);
  if (it == self->timeouts_.end()) return;
  ++it->second->generation;
  it->second->timer.cancel();
  self->timeouts_.erase(it);
}

void Connection::toggle_timeout(DBusTimeout* timeout, void* data) {
  auto* self = static_cast<Connection*>(data);
  auto it = self->timeouts_.find(timeout);
  if (it != self->timeouts_.end()) self->arm(it->second);
}

}  // namespace qz::ble::dbus
