#include <Python.h>

static PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "qz_device_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qz_device_sdk() { return PyModule_Create(&kModuleDef); }
