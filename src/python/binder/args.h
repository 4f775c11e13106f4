// Binding call arguments to parameters and converting them to native values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/binder/errors.h"

namespace qz::py {

// Fills `out` (borrowed references, in parameter order; NULL for an absent optional parameter).
// `callable` is the name used in the errors, e.g. "DeviceInfo.__new__()". Every parameter may be
// given by position or keyword; the first `required` are required.
void parse_call(const char* callable, std::span<const char* const> params, std::size_t required, PyObject* args,
                PyObject* kwargs, PyObject** out);

// The bytes of a `bytes` object, valid while the call runs.
struct BytesView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {data, size}; }
};

// Integer conversion as the interpreter's index protocol, then a range check.
long long extract_index(PyObject* obj);  // TypeError / the interpreter's OverflowError
[[noreturn]] void raise_out_of_range();
inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

template <class T>
T extract_integer(PyObject* obj) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    PyObject* idx = PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj);
    if (!idx) throw PyErrSet{};
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
    return v;
  } else {
    long long v = extract_index(obj);
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
      raise_out_of_range();
    return static_cast<T>(v);
  }
}

// An integer 0..max of the unsigned type, or nothing (no error left set): used by comparisons.
template <class T>
std::optional<T> try_extract_unsigned(PyObject* obj) {
  try {
    return extract_integer<T>(obj);
  } catch (const PyErrSet&) {
    clear_error();
    return std::nullopt;
  }
}

// Text that the system hands on as a C string (a device path, an address): an embedded NUL would
// cut it short without a word, so it is refused with ValueError "embedded null character", as the
// standard library refuses it.
struct CString : std::string {};

bool extract_bool(PyObject* obj);
std::string extract_str(PyObject* obj);
CString extract_cstring(PyObject* obj);
BytesView extract_bytes(PyObject* obj);
// The elements of any sequence but `str`, borrowed by the returned list. The sequence's length is
// trusted for no more than a bounded reservation, and a sequence whose items do not match its
// length is refused with ValueError; an error of its `__len__` or iteration propagates.
std::vector<Ref> extract_sequence(PyObject* obj);
inline constexpr std::size_t kMaxSequenceReserve = 1024;

}  // namespace qz::py
