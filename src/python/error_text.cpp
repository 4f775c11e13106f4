/*
 * Turns a pending Python error into text and logs it. take_error_text fetches and normalizes the
 * error, then returns either str() of the value or a debug record built from reprs of the type,
 * the value and the traceback. repr_text and formatted_traceback absorb their own failures, so
 * rendering never leaves a new error pending. log_error uses this text only when an Error record
 * is wanted.
 */
#include "python/error_text.h"

#include "python/py.h"
#include "utils/log.h"

namespace qz::py {
namespace {

// repr(), or a placeholder when it fails.
std::string repr_text(PyObject* obj, ErrorForm form) {
  if (PyObject* r = PyObject_Repr(obj)) {
    Py_ssize_t n = 0;
    // Conversion can fail even after repr succeeded; both failures end in the placeholder below.
    const char* text = PyUnicode_AsUTF8AndSize(r, &n);
    std::string out = text ? std::string(text, std::size_t(n)) : std::string();
    Py_DECREF(r);
    if (text) return out;
  }
  // A failed repr leaves an error set, which would break the caller's next Python call.
  clear_error();
  return form == ErrorForm::debug_trace ? "<unprintable>" : "<unprintable " + type_qualname(obj) + " object>";
}

// The traceback as `traceback.format_tb` writes it, or nothing when that fails.
Ref formatted_traceback(PyObject* tb) {
  Ref joined;
  try {
    PyObject* mod = import_cached("traceback");
    Ref lines = owned(PyObject_CallMethod(mod, "format_tb", "O", tb));
    Ref empty = owned(PyUnicode_FromString(""));
    joined = owned(PyUnicode_Join(empty.get(), lines.get()));
  } catch (const PyErrSet&) {
  }
  // A failure inside the try is caught and cleared here; a null result makes the caller print
  // "None".
  clear_error();
  return joined;
}

std::string traceback_text(PyObject* tb, ErrorForm form) {
  if (!tb) return "None";
  if (form == ErrorForm::debug) return "Some(" + repr_text(tb, form) + ")";
  Ref lines = formatted_traceback(tb);
  return lines ? "Some(" + repr_text(lines.get(), form) + ")" : std::string("None");
}

}  // namespace

std::string take_error_text(ErrorForm form) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing ensures the value is an exception instance before str() or repr() reads it.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
  if (form == ErrorForm::message) return v ? to_text(v.get()) : std::string("error");
  std::string out = "PyErr { type: ";
  out += t ? repr_text(t.get(), form) : "None";
  out += ", value: ";
  out += v ? repr_text(v.get(), form) : "None";
  out += ", traceback: ";
  out += traceback_text(tb.get(), form);
  out += " }";
  return out;
}

void log_error(std::string_view target, std::string_view what, ErrorForm form, std::source_location at) {
  // A kept interruption is left pending for keep_interruption's call to raise.
  if (keep_interruption()) return;  // the caller's, not an error to tell
  if (!log::enabled(log::Level::Error, target)) {
    // The error is still taken, because a pending error would fail this thread's next call.
    PyErr_Clear();
    return;
  }
  std::string message(what);
  message += take_error_text(form);
  log::emit(log::Level::Error, target, at.file_name(), static_cast<int>(at.line()), message);
}

}  // namespace qz::py
