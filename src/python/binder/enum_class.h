// The one Python class shape of every enumeration (QZ_DEFINE_ENUM types): rows as class
// attributes, repr "Class.Row", int(), == / != with the same class or an integer of the value's
// width, no hash, no ordering; a constructor `(value)` taking the low 8 bits, and `int_value`.
#pragma once

#include "python/binder/builder.h"
#include "utils/enum_def.h"

namespace qz::py {

// Enumerations without a Python constructor (and without `int_value`) specialise this to false.
template <class E>
inline constexpr bool kEnumConstructible = true;

// What the constructor converts `value` to before its low byte selects the row. An enumeration
// whose constructor takes exactly one unsigned byte (256 is an OverflowError) specialises this to
// std::uint8_t.
template <class E>
struct EnumCtorArg {
  using type = std::int32_t;
};

namespace enum_detail {

// "Class.Row" of every row as a str, in a tuple made at the first repr and kept for the process, so
// that a repr is one lookup and one new reference.
template <Enumeration E>
PyObject* repr_texts() {
  constinit static LazyObject texts;
  return texts.get([] {
    const EnumTable table = table_of<E>();
    PyObject* made = PyTuple_New(Py_ssize_t(table.rows.size()));
    for (std::size_t i = 0; made && i < table.rows.size(); ++i) {
      PyObject* text = PyUnicode_FromFormat("%s.%s", table.name, table.rows[i].name);
      if (!text) Py_CLEAR(made);
      else PyTuple_SetItem(made, Py_ssize_t(i), text);
    }
    return made;
  });
}

template <Enumeration E>
PyObject* repr(PyObject* self) noexcept {
  return guarded(
      [&] {
        const E value = *extract_ref<E>(self);
        const int row = row_index<E>(static_cast<std::uint16_t>(value));
        if (row < 0) return str(repr_text(value)).release();  // native code made a value with no row
        PyObject* text = PyTuple_GetItem(repr_texts<E>(), row);
        Py_XINCREF(text);
        return text;
      },
      nullptr);
}

template <Enumeration E>
PyObject* to_int(PyObject* self) noexcept {
  return guarded([&] { return to_python(to_underlying(*extract_ref<E>(self))).release(); }, nullptr);
}

template <Enumeration E>
PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guarded(
      [&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        const auto mine = to_underlying(*extract_ref<E>(self));
        std::optional<std::underlying_type_t<E>> theirs;
        if (is_instance<E>(other)) {
          auto* inst = instance_of<E>(other);
          if (!try_borrow_shared(inst->borrow)) panic("Already mutably borrowed");
          theirs = to_underlying(inst->value);
          inst->borrow.fetch_sub(1, std::memory_order_release);
        } else {
          theirs = try_extract_unsigned<std::underlying_type_t<E>>(other);
        }
        if (!theirs) Py_RETURN_NOTIMPLEMENTED;
        const bool equal = mine == *theirs;
        return PyBool_FromLong(op == Py_EQ ? equal : !equal);
      },
      nullptr);
}

template <Enumeration E>
E construct(typename EnumCtorArg<E>::type value) {
  // Only the low byte selects the row (256 names the row 0).
  Result<E> row = from_value<E>(static_cast<std::uint8_t>(value & 0xFF));
  if (!row) panic(row.error().message);
  return *row;
}

template <Enumeration E>
std::underlying_type_t<E> int_value(const E& e) {
  return to_underlying(e);
}

template <Enumeration E>
Ref make_row(std::uintptr_t index) {
  return create_class_object<E>(static_cast<E>(table_of<E>().rows[index].value));
}

}  // namespace enum_detail

template <Enumeration E>
struct PyClass<E> {
  static ClassSpec spec() {
    ClassBuilder<E> b(table_of<E>().name);
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&enum_detail::repr<E>))
        .slot(Py_nb_int, reinterpret_cast<void*>(&enum_detail::to_int<E>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&enum_detail::richcompare<E>));
    const auto rows = table_of<E>().rows;
    for (std::size_t i = 0; i < rows.size(); ++i) b.attr(rows[i].name, &enum_detail::make_row<E>, i);
    if constexpr (kEnumConstructible<E>) {
      b.template constructor<&enum_detail::construct<E>>({"value"});
      b.template property<&enum_detail::int_value<E>>("int_value");
    }
    return b.build();
  }
};

}  // namespace qz::py
