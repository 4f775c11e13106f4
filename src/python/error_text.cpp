#include "python/error_text.h"

#include "python/py.h"

namespace qz::py {
namespace {

// repr(), or "<unprintable X object>" when it fails.
std::string repr_text(PyObject* obj) {
  if (PyObject* r = PyObject_Repr(obj)) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(r, &n);
    std::string out = text ? std::string(text, std::size_t(n)) : std::string();
    Py_DECREF(r);
    if (text) return out;
  }
  PyErr_Clear();
  return "<unprintable " + type_qualname(obj) + " object>";
}

}  // namespace

std::string fetch_error_debug_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
  std::string out = "PyErr { type: ";
  out += t ? repr_text(t.get()) : "None";
  out += ", value: ";
  out += v ? repr_text(v.get()) : "None";
  out += ", traceback: ";
  out += tb ? "Some(" + repr_text(tb.get()) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace qz::py
