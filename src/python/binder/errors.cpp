/*
 * Maps native failures to Python exceptions. Two exception classes are made lazily: PanicException
 * derives from BaseException, so a plain `except Exception` does not catch it, and OperationPanic
 * derives from Exception. set_error_from_current_exception rethrows the active exception and
 * translates it. PyErrSet keeps the pending error, some standard library errors become
 * MemoryError, OverflowError or ValueError, and everything else becomes PanicException. The other
 * helpers build conversion TypeErrors and prefix argument names.
 */
#include "python/binder/errors.h"

#include <new>
#include <stdexcept>

namespace qz::py {

// Both added to no module; kept for the life of the process.
PyObject* panic_exception_type() {
  constinit static LazyObject type;
  return type.get([] {
    return PyErr_NewExceptionWithDoc("qz_device_sdk.PanicException", "A broken internal invariant of qz_device_sdk.",
                                     PyExc_BaseException, nullptr);
  });
}

PyObject* operation_panic_type() {
  constinit static LazyObject type;
  return type.get([] {
    return PyErr_NewExceptionWithDoc("qz_device_sdk.OperationPanic",
                                     "A broken internal invariant met inside an awaitable operation.", PyExc_Exception,
                                     nullptr);
  });
}

namespace {

// The fatal-error exception with `text`; when its class cannot be made, the error of that stays set.
void set_panic(const char* text) noexcept {
  try {
    // panic_exception_type throws PyErrSet when the class cannot be made; that is swallowed so
    // this function stays noexcept.
    PyErr_SetString(panic_exception_type(), text);
  } catch (const PyErrSet&) {
  }
}

}  // namespace

void raise_conversion_error(PyObject* obj, const char* target) {
  raise(PyExc_TypeError, "'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'");
}

void wrap_argument_error(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // The type is compared exactly, so only TypeError itself is rewritten; subclasses and other
  // errors are restored unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  // A conversion failure of parameter "count" becomes "argument 'count': '<type>' object cannot be
  // converted to '<target>'".
  std::string text = "argument '" + std::string(param) + "': " + to_text(value);
  PyObject* wrapped = PyObject_CallFunction(PyExc_TypeError, "s", text.c_str());
  // If the new TypeError cannot be made, the original error is dropped and the error from that
  // call stays pending.
  if (!wrapped) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return;
  }
  PyException_SetCause(wrapped, value);  // steals `value`
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_TypeError, wrapped);
  Py_DECREF(wrapped);
}

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Overflow: return PyExc_OverflowError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Runtime: break;
  }
  return PyExc_RuntimeError;
}

void set_error(const Error& e) { PyErr_SetString(exception_type(e.kind), e.message.c_str()); }

Ref make_exception(const Error& e) {
  return owned(PyObject_CallFunction(exception_type(e.kind), "s#", e.message.data(), Py_ssize_t(e.message.size())));
}

PyObject* ordinary_exception_type(const std::exception& e) noexcept {
  if (dynamic_cast<const Panic*>(&e)) return nullptr;
  // length_error is grouped with bad_alloc as a MemoryError.
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const std::length_error*>(&e))
    return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e) || dynamic_cast<const std::overflow_error*>(&e) ||
      dynamic_cast<const std::underflow_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
    return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e))
    return PyExc_ValueError;
  return nullptr;
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing needs an active exception, so this must be called from inside a catch handler;
    // without one std::terminate is called.
    throw;
  } catch (const PyErrSet&) {
    // A PyErrSet with no pending error still leaves a SystemError, so the caller always returns
    // with an error set.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const std::bad_alloc&) {
    // This handler comes before std::exception, so bad_alloc gets PyErr_NoMemory rather than its
    // what() text.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    if (PyObject* type = ordinary_exception_type(e))
      PyErr_SetString(type, e.what());
    else
      set_panic(e.what());
  } catch (...) {
    set_panic("unknown error");
  }
}

}  // namespace qz::py
