// The functions of the `ble` module: the central's awaitable operations and the callback setters,
// one per kind of the central's events (ble/core.h), each putting the Python sink of its callable
// into the kind's slot.
#include <optional>

#include "ble/core.h"
#include "ble/lib.h"
#include "python/binder/builder.h"
#include "python/ble/types.h"
#include "python/event_sink.h"
#include "python/registry.h"

namespace qz::py {
namespace {

using namespace ble;

constexpr SinkReport kReport{"qz_device_sdk::python::ble::py_mod_ble", "Error calling callback: ", ErrorForm::debug};

#define QZ_BLE_SETTER_(name, source, ...) \
  void set_##name##_callback(Ref func) { set_python_target(core::events().name, std::move(func), kReport); }
QZ_BLE_EVENTS(QZ_BLE_SETTER_)
#undef QZ_BLE_SETTER_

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
  add_function(m, function_def<&init_adapter>("init_adapter"));
  add_function(m, function_def<&start_scan>("start_scan", {"with_uuids"}));
  add_function(m, function_def<&stop_scan>("stop_scan"));
  add_function(m, function_def<&connect>("connect", {"id"}));
  add_function(m, function_def<&disconnect>("disconnect", {"id"}));
#define QZ_BLE_ADD_SETTER_(name, source, ...) \
  add_function(m, function_def<&set_##name##_callback>("set_" #name "_callback", {"func"}));
  QZ_BLE_EVENTS(QZ_BLE_ADD_SETTER_)
#undef QZ_BLE_ADD_SETTER_
}

}  // namespace reg
}  // namespace qz::py
