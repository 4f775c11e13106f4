// What each module body adds, in registration order. Every row is defined by the bindings of the
// subsystem that owns it; the tables that order them are in py_mod.cpp.
#pragma once

#include <Python.h>

namespace qz::py::reg {

using AddFn = void (*)(PyObject* module);

// qz_device_sdk: classes
void add_log_level(PyObject* m);
// qz_device_sdk: functions
void add_get_bytes(PyObject* m);

#ifdef QZ_TEST_HOOKS
// A `_testing` module with native hooks for the tests, set on the root module (not in `__all__`).
void add_test_hooks(PyObject* root);
#endif

}  // namespace qz::py::reg
