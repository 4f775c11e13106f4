/*
 * Binds Python call arguments to parameter slots and converts single Python objects to native
 * values. parse_call fills slots from positional arguments first, then from keywords by name, and
 * raises TypeErrors worded like the interpreter's own. Each extract function checks the Python
 * type before converting. It raises a conversion error naming the expected type, and turns an
 * error already set by the interpreter into a thrown PyErrSet. extract_sequence also checks that
 * iteration yields exactly as many items as the sequence's length claims.
 */
#include "python/binder/args.h"

#include <algorithm>
#include <cstring>

namespace qz::py {

void parse_call(const char* callable, std::span<const char* const> params, std::size_t required, PyObject* args,
                PyObject* kwargs, PyObject** out) {
  const std::size_t n = params.size();
  // Every slot starts as NULL, so the missing-argument check below can tell which parameters were
  // never given.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  // For example, with two parameters and three positional arguments this raises "f() takes 2
  // positional arguments but 3 were given".
  if (std::size_t(given) > n) {
    raise(PyExc_TypeError, std::string(callable) + " takes " + std::to_string(n) + " positional arguments but " +
                               std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  // PyTuple_GetItem returns borrowed references, so the slots own nothing.
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      // A non-str key and a str key that fails UTF-8 conversion are both reported as the same
      // TypeError, after any pending error is cleared.
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      if (!k) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(callable) + " keywords must be strings");
      }
      // A slot of n means no parameter matched. Lengths are compared before bytes, so keyword "a"
      // does not match parameter "ab".
      std::size_t slot = n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::strlen(params[i]) == std::size_t(len) && std::memcmp(params[i], k, std::size_t(len)) == 0) slot = i;
      // With parameters a and b, calling f(1, a=2) lands here, because slot 0 was already filled
      // positionally.
      if (slot < std::size_t(given))
        raise(PyExc_TypeError, std::string(callable) + " got multiple values for argument '" + params[slot] + "'");
      if (slot == n)
        raise(PyExc_TypeError,
              std::string(callable) + " got an unexpected keyword argument '" + std::string(k, std::size_t(len)) + "'");
      out[slot] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` slots are checked; absent optional parameters stay NULL.
  for (std::size_t i = 0; i < required; ++i)
    if (!out[i]) missing.push_back(params[i]);
  if (missing.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // One name gives "'a'", two give "'a' and 'b'", and three give "'a', 'b', and 'c'": with three
    // names, i=1 adds ", " and i=2 adds ", and ".
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += "'" + std::string(missing[i]) + "'";
  }
  raise(PyExc_TypeError, std::string(callable) + " missing " + std::to_string(missing.size()) +
                             " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                             names);
}

long long extract_index(PyObject* obj) {
  // An int is used directly with a new reference of its own; any other object goes through
  // __index__, so a float raises TypeError.
  PyObject* idx = PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj);
  if (!idx) throw PyErrSet{};
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  // Since -1 is a valid value, only a pending error marks failure, such as a value outside long
  // long.
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

void raise_out_of_range() { raise(PyExc_OverflowError, kOutOfRange); }

namespace {
// numpy's boolean scalar, recognised by its type's module and name.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  PyObject* name = module ? PyObject_GetAttrString(type, "__name__") : nullptr;
  bool yes = false;
  if (module && name && PyUnicode_Check(module) && PyUnicode_Check(name)) {
    yes = PyUnicode_CompareWithASCIIString(module, "numpy") == 0 &&
          (PyUnicode_CompareWithASCIIString(name, "bool_") == 0 || PyUnicode_CompareWithASCIIString(name, "bool") == 0);
  }
  Py_XDECREF(module);
  Py_XDECREF(name);
  // Lookup failures only make the answer false. Clearing them lets the caller raise its own
  // conversion error.
  PyErr_Clear();
  return yes;
}
}  // namespace

bool extract_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool(obj)) {
    // Calls the type's nb_bool slot directly instead of going through truth testing, so only
    // numpy's boolean reaches it.
    auto* nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(obj), Py_nb_bool));
    if (!nb_bool) {
      std::string name = type_qualname(obj);
      raise(PyExc_TypeError, "object of type '" + name + "' does not define a '__bool__' conversion");
    }
    int v = nb_bool(obj);
    // A negative result means the slot raised an error, which is still set.
    if (v < 0) throw PyErrSet{};
    return v != 0;
  }
  // Any other object, including the ints 0 and 1, is refused.
  raise_conversion_error(obj, "PyBool");
}

std::string extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_conversion_error(obj, "PyString");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) throw PyErrSet{};
  // The explicit length keeps embedded NULs; extract_cstring refuses them, for example "a\0b".
  return std::string(s, std::size_t(n));
}

CString extract_cstring(PyObject* obj) {
  CString out{extract_str(obj)};
  if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null character");
  return out;
}

BytesView extract_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) raise_conversion_error(obj, "PyBytes");
  char* data = nullptr;
  Py_ssize_t n = 0;
  check(PyBytes_AsStringAndSize(obj, &data, &n));
  // The view points into the bytes object's own buffer and stays valid only while that object is
  // alive.
  return {reinterpret_cast<const std::uint8_t*>(data), std::size_t(n)};
}

std::vector<Ref> extract_sequence(PyObject* obj) {
  // A str is a sequence of characters but is refused here, before the generic sequence check.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_conversion_error(obj, "Sequence");
  // A sequence without __len__ (only __getitem__) is taken as far as it iterates; any other
  // failure of __len__ (an exception, a negative or oversized length) is the caller's error.
  PyTypeObject* type = Py_TYPE(obj);
  // Only the presence of a length slot is checked here; whether __len__ then succeeds is handled
  // just below.
  const bool has_len = PyType_GetSlot(type, Py_sq_length) || PyType_GetSlot(type, Py_mp_length);
  Py_ssize_t length = -1;
  if (has_len) {
    length = PySequence_Size(obj);
    if (length < 0) throw PyErrSet{};
  }
  std::vector<Ref> items;
  // The reservation is capped: a __len__ claiming a billion items reserves only
  // kMaxSequenceReserve.
  items.reserve(std::min<std::size_t>(has_len ? std::size_t(length) : 0, kMaxSequenceReserve));
  Ref it = owned(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(it.get())) {
    items.push_back(Ref::steal(item));
    // Collecting one item past the claimed length is enough to detect "more", and it stops an
    // endless iterator.
    if (has_len && items.size() > std::size_t(length)) break;  // no further than the length claims
  }
  // PyIter_Next returns NULL both at exhaustion and on error; only a pending error tells them
  // apart.
  if (PyErr_Occurred()) throw PyErrSet{};
  // For example, a claimed length of 3 that yields 2 items gives "sequence of length 3 yielded 2
  // items"; one that yields 4 gives "yielded more items".
  if (has_len && items.size() != std::size_t(length))
    raise(PyExc_ValueError, "sequence of length " + std::to_string(length) + " yielded " +
                                (items.size() > std::size_t(length) ? "more" : std::to_string(items.size())) +
                                " items");
  return items;
}

}  // namespace qz::py
