// The functions of the `ble` module: the central's awaitable operations and the seven callback
// setters. Each kind of callback has a Python slot (the registered object) and an invoker the
// central calls from its worker, which takes the interpreter lock and calls the object.
#include <array>
#include <mutex>
#include <optional>
#include <span>

#include "ble/core.h"
#include "ble/lib.h"
#include "python/binder/builder.h"
#include "python/ble/types.h"
#include "python/error_text.h"
#include "python/registry.h"
#include "utils/log.h"

namespace qz::py {
namespace {

constexpr const char* kTarget = "qz_device_sdk::python::ble::py_mod_ble";

using namespace ble;

enum Kind : std::size_t {
  kAdapterState,
  kDeviceDiscovered,
  kScanResult,
  kConnectionState,
  kReceivedData,
  kBatteryLevel,
  kDeviceInfo,
  kKinds
};

struct PySlot {
  std::mutex mutex;
  Ref func;
  bool set = false;
};

// Never destroyed: the objects must not be released after the interpreter is gone.
std::array<PySlot, kKinds>& slots() {
  static auto* s = new std::array<PySlot, kKinds>();
  return *s;
}

// The interpreter lock of a run of callbacks on this thread; t_run_holds while it is held.
thread_local std::optional<Gil> t_run_gil;
thread_local bool t_run_holds = false;

void* hold_for_run() {
  t_run_gil.emplace();
  if (!t_run_gil->held()) {
    t_run_gil.reset();
    return nullptr;
  }
  t_run_holds = true;
  return &*t_run_gil;
}

void release_run(void*) {
  t_run_holds = false;
  t_run_gil.reset();
}

// Calls the kind's object with the arguments `build` makes (new references, or NULL with an
// error set); a raising call is logged and goes no further.
template <class Build>
void invoke(Kind kind, Build&& build) {
  std::optional<Gil> gil;
  if (!t_run_holds) {
    gil.emplace();
    if (!gil->held()) return;
  }
  PySlot& slot = slots()[kind];
  Ref func;
  bool set = false;
  {
    std::lock_guard lk(slot.mutex);
    func = slot.func;
    set = slot.set;
  }
  if (!set) {
    QZ_WARN(kTarget, "No callback set");
    return;
  }
  Ref result;
  try {
    Ref args = build();
    result = Ref::steal(PyObject_Call(func.get(), args.get(), nullptr));
  } catch (const PyErrSet&) {
  }
  if (!result) QZ_ERROR(kTarget, "Error calling callback: {}", fetch_error_debug_text());
}

Ref args_of(std::initializer_list<Ref> items) {
  Ref t = owned(PyTuple_New(Py_ssize_t(items.size())));
  Py_ssize_t i = 0;
  for (const Ref& item : items) PyTuple_SetItem(t.get(), i++, Ref(item).release());
  return t;
}

void py_adapter_state_callback(CentralAdapterState state) {
  invoke(kAdapterState, [&] { return args_of({to_python(std::uint8_t(state))}); });
}
void py_device_discovered_callback(ScanResult r) {
  invoke(kDeviceDiscovered, [&] {
    Ref id = str(r.id);
    return args_of({id, to_python(std::move(r))});
  });
}
void py_scan_result_callback(ScanResult r) {
  invoke(kScanResult, [&] {
    Ref id = str(r.id);
    return args_of({id, to_python(std::move(r))});
  });
}
void py_connection_state_callback(const std::string& id, ConnectionState state) {
  invoke(kConnectionState, [&] { return args_of({str(id), to_python(std::uint8_t(state))}); });
}
// The device id as a str, kept while the same device's notifications come one after another.
Ref id_text(const std::string& id) {
  struct Last {
    std::string id;
    PyObject* text = nullptr;  // a strong reference, never released after the interpreter is gone
  };
  thread_local Last last;
  if (!last.text || last.id != id) {
    Ref fresh = str(id);
    Py_XDECREF(last.text);
    last.text = Ref(fresh).release();
    last.id = id;
  }
  return Ref::borrow(last.text);
}

void py_received_data_callback(const std::string& id, std::span<const std::uint8_t> data) {
  invoke(kReceivedData, [&] {
    Ref bytes = owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), Py_ssize_t(data.size())));
    return args_of({id_text(id), bytes});
  });
}
void py_battery_level_callback(const std::string& id, std::uint8_t level) {
  invoke(kBatteryLevel, [&] { return args_of({str(id), to_python(level)}); });
}
void py_device_info_callback(const std::string& id, BLEDeviceInfo info) {
  invoke(kDeviceInfo, [&] { return args_of({str(id), to_python(std::move(info))}); });
}

// Fills the Python slot, then installs the invoker; the replaced object is let go after unlocking.
template <Kind K, auto Install, auto Invoker>
void set_callback(Ref func) {
  Ref old;
  {
    std::lock_guard lk(slots()[K].mutex);
    old = std::exchange(slots()[K].func, std::move(func));
    slots()[K].set = true;
    Install(Invoker);
  }
}

void set_adapter_state_callback(Ref func) {
  set_callback<kAdapterState, &core::install_adapter_state, &py_adapter_state_callback>(std::move(func));
}
void set_device_discovered_callback(Ref func) {
  set_callback<kDeviceDiscovered, &core::install_device_discovered, &py_device_discovered_callback>(std::move(func));
}
void set_scan_result_callback(Ref func) {
  set_callback<kScanResult, &core::install_scan_result, &py_scan_result_callback>(std::move(func));
}
void set_connection_state_callback(Ref func) {
  set_callback<kConnectionState, &core::install_connection_state, &py_connection_state_callback>(std::move(func));
}
void set_received_data_callback(Ref func) {
  set_callback<kReceivedData, &core::install_received_data, &py_received_data_callback>(std::move(func));
}
void set_battery_level_callback(Ref func) {
  set_callback<kBatteryLevel, &core::install_battery_level, &py_battery_level_callback>(std::move(func));
}
void set_device_info_callback(Ref func) {
  set_callback<kDeviceInfo, &core::install_device_info, &py_device_info_callback>(std::move(func));
}

// Every operation runs on the central's worker, where its bus connection lives.
Pinned<void> on_central(Awaitable<void> op) { return {central_executor(), std::move(op)}; }

Pinned<void> init_adapter() { return on_central(ble::init_adapter()); }
Pinned<void> start_scan(std::optional<std::vector<std::string>> with_uuids) {
  return on_central(ble::start_scan(with_uuids.value_or(std::vector<std::string>{})));
}
Pinned<void> stop_scan() { return on_central(ble::stop_scan()); }
Pinned<void> connect(std::string id) { return on_central(connect_ble(std::move(id))); }
Pinned<void> disconnect(std::string id) { return on_central(disconnect_ble(std::move(id))); }

}  // namespace

namespace reg {

void add_ble_functions(PyObject* m) {
  core::install_run_hold(&hold_for_run, &release_run);
  add_function(m, function_def<&init_adapter>("init_adapter"));
  add_function(m, function_def<&start_scan>("start_scan", {"with_uuids"}));
  add_function(m, function_def<&stop_scan>("stop_scan"));
  add_function(m, function_def<&connect>("connect", {"id"}));
  add_function(m, function_def<&disconnect>("disconnect", {"id"}));
  add_function(m, function_def<&set_adapter_state_callback>("set_adapter_state_callback", {"func"}));
  add_function(m, function_def<&set_device_discovered_callback>("set_device_discovered_callback", {"func"}));
  add_function(m, function_def<&set_scan_result_callback>("set_scan_result_callback", {"func"}));
  add_function(m, function_def<&set_connection_state_callback>("set_connection_state_callback", {"func"}));
  add_function(m, function_def<&set_received_data_callback>("set_received_data_callback", {"func"}));
  add_function(m, function_def<&set_battery_level_callback>("set_battery_level_callback", {"func"}));
  add_function(m, function_def<&set_device_info_callback>("set_device_info_callback", {"func"}));
}

}  // namespace reg
}  // namespace qz::py
