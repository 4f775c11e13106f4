// The module entry point and the bodies of the root and child modules.
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "python/binder/builder.h"
#include "python/binder/enum_class.h"
#include "python/log_bridge.h"
#include "python/registry.h"
#include "utils/log.h"
#include "utils/logging.h"

namespace qz::py {

template <>
inline constexpr bool kEnumConstructible<LogLevel> = false;

namespace reg {

void add_log_level(PyObject* m) { add_class<LogLevel>(m); }

namespace {
constexpr const char* kTarget = "qz_device_sdk::python::py_mod";

std::string get_bytes() {
  QZ_INFO(kTarget, "data len: {}", 108);
  return "hello_python";
}
}  // namespace

void add_get_bytes(PyObject* m) { add_function(m, function_def<&get_bytes>("get_bytes")); }

}  // namespace reg

namespace {

constexpr const char* kTarget = "qz_device_sdk::python::py_mod";

using Rows = std::initializer_list<reg::AddFn>;

// Registration order of each module: its classes, then its functions.
const Rows kRootRows = {
    reg::add_log_level,
    reg::add_get_bytes,
};
const Rows kBleRows = {};
const Rows kUvoRows = {};
const Rows kVorakRows = {};

struct Child {
  const char* name;
  const char* trace;
  const Rows* rows;
};
const Child kChildren[] = {
    {"ble", "Registering child module BLE", &kBleRows},
    {"uvo", "Registering child module uvo", &kUvoRows},
    {"armband", "Registering child module armband", nullptr},
    {"vorak", "Registering child module vorak", &kVorakRows},
};

void init_root_module(PyObject* root) {
  install_log_bridge();
  QZ_INFO(kTarget, "qz_device_sdk version: {}", QZ_VERSION);
  install_exit_hook();
  for (reg::AddFn add : kRootRows) add(root);
  for (const Child& child : kChildren) {
    QZ_TRACE(kTarget, "{}", child.trace);
    Ref module = owned(PyModule_New(child.name));
    if (child.rows)
      for (reg::AddFn add : *child.rows) add(module.get());
    add_to_module(root, child.name, module.get());
  }
#ifdef QZ_TEST_HOOKS
  reg::add_test_hooks(root);
#endif
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "qz_device_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyObject* g_module = nullptr;  // set once, by the first successful initialisation

}  // namespace
}  // namespace qz::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qz_device_sdk() {
  using namespace qz::py;
  if (g_module) {
    PyErr_SetString(PyExc_ImportError, "qz_device_sdk may only be initialized once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&kModuleDef);
  if (!module) return nullptr;
  const bool ok = guarded(
      [&] {
        init_root_module(module);
        return true;
      },
      false);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}

// For native callers of the library: frees a string the library allocated with malloc.
extern "C" __attribute__((visibility("default"))) void free_string(char* text) {
  if (!text) return;
  text[0] = '\0';
  std::free(text);
}
