// Conversion of call arguments to native values (`from_python<T>`) and of native values to Python
// objects (`to_python`). Bound classes (PyClass<T>) convert both ways through their instances.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/binder/args.h"
#include "python/binder/class.h"

namespace qz::py {

// The empty tuple of an awaitable that produces no value.
struct Unit {};

// A bytes object made by native code.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// A parameter of a bound class borrowed exclusively for the call: "Already borrowed" while anything
// else holds a borrow of it. (A plain `T` parameter is a copy taken under a shared borrow.)
template <Bound T>
struct MutArg {
  using type = T;
  BorrowedMut<T> borrow;
  T& operator*() const { return *borrow; }
  T* operator->() const { return &*borrow; }
};

template <class T>
struct is_mut_arg : std::false_type {};
template <class T>
struct is_mut_arg<MutArg<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- Python -> native ----

template <class T>
T from_python(PyObject* obj);

template <class T>
T from_python_impl(PyObject* obj) {
  if constexpr (std::is_same_v<T, bool>) {
    return extract_bool(obj);
  } else if constexpr (std::is_integral_v<T>) {
    return extract_integer<T>(obj);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return extract_str(obj);
  } else if constexpr (std::is_same_v<T, CString>) {
    return extract_cstring(obj);
  } else if constexpr (std::is_same_v<T, BytesView>) {
    return extract_bytes(obj);
  } else if constexpr (std::is_same_v<T, Ref>) {
    return Ref::borrow(obj);
  } else if constexpr (is_optional<T>::value) {
    if (!obj || obj == Py_None) return std::nullopt;
    return from_python<typename T::value_type>(obj);
  } else if constexpr (is_vector<T>::value) {
    std::vector<Ref> items = extract_sequence(obj);
    T out;
    out.reserve(items.size());
    for (const Ref& item : items) out.push_back(from_python<typename T::value_type>(item.get()));
    return out;
  } else if constexpr (is_mut_arg<T>::value) {
    return T{extract_mut<typename T::type>(obj)};
  } else if constexpr (Bound<T>) {
    return *extract_ref<T>(obj);
  } else {
    static_assert(sizeof(T) == 0, "no conversion from Python for this type");
  }
}

template <class T>
T from_python(PyObject* obj) {
  return from_python_impl<T>(obj);
}

// The argument `obj` for the parameter `param`: TypeErrors are prefixed "argument 'param': ".
template <class T>
T extract_arg(PyObject* obj, const char* param) {
  try {
    return from_python<T>(obj);
  } catch (const PyErrSet&) {
    wrap_argument_error(param);
    throw;
  }
}

// ---- native -> Python ----

template <class T>
Ref to_python(T&& value);

template <class T>
Ref to_python_impl(const T& value) {
  if constexpr (std::is_same_v<T, Unit>) {
    return owned(PyTuple_New(0));
  } else if constexpr (std::is_same_v<T, bool>) {
    return owned(PyBool_FromLong(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return owned(PyLong_FromLongLong(value));
  } else if constexpr (std::is_integral_v<T>) {
    return owned(PyLong_FromUnsignedLongLong(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return owned(PyFloat_FromDouble(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return owned(PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data.data()),
                                           Py_ssize_t(value.data.size())));
  } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    return owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), Py_ssize_t(value.size())));
  } else if constexpr (std::is_same_v<T, Ref>) {
    return value;
  } else if constexpr (is_optional<T>::value) {
    if (!value) return Ref::borrow(Py_None);
    return to_python_impl<typename T::value_type>(*value);
  } else if constexpr (is_vector<T>::value) {
    Ref list = owned(PyList_New(Py_ssize_t(value.size())));
    for (std::size_t i = 0; i < value.size(); ++i)
      PyList_SetItem(list.get(), Py_ssize_t(i), to_python_impl<typename T::value_type>(value[i]).release());
    return list;
  } else if constexpr (Bound<T>) {
    return create_class_object<T>(value);
  } else {
    static_assert(sizeof(T) == 0, "no conversion to Python for this type");
  }
}

template <class T>
Ref to_python(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (Bound<V> && !std::is_lvalue_reference_v<T>) {
    return create_class_object<V>(std::move(value));
  } else {
    return to_python_impl<V>(value);
  }
}

}  // namespace qz::py
