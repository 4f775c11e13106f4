// Python classes wrapping native values: one description per class, a type object built on first
// use, instances that hold the value and a borrow flag, and the shared/exclusive borrows of them.
//
// A native type T becomes a Python class by specialising `PyClass<T>` with
//   static ClassSpec spec();
// (usually written with ClassBuilder<T>, see binder/builder.h).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "python/binder/errors.h"
#include "utils/fork.h"
#include "utils/mutex.h"

namespace qz::py {

template <class T>
struct PyClass;  // specialised per bound type

template <class T>
concept Bound = requires { PyClass<T>::spec(); };

// Declares (inside namespace qz::py) the class description of T that one .cpp defines, so that every
// user of T's class sees the same one.
#define QZ_DECLARE_PY_CLASS(T) \
  template <>                  \
  struct PyClass<T> {          \
    static ClassSpec spec();   \
  }

// The same for a class whose values hold resources of this process's runtimes (a worker's
// executor, registered descriptors, a parser's channel): an instance that a forked child inherits
// refuses every use with RuntimeError, and the child releases it without running its destructor,
// which would reach into state the parent still uses.
#define QZ_DECLARE_PROCESS_BOUND_PY_CLASS(T)       \
  template <>                                      \
  struct PyClass<T> {                              \
    static ClassSpec spec();                       \
    static constexpr bool kProcessBound = true;    \
  }

template <class T>
concept ProcessBound = Bound<T> && requires { requires PyClass<T>::kProcessBound; };

// A class attribute made when the class is first built (an enumeration row).
struct ClassAttr {
  const char* name;
  Ref (*make)(std::uintptr_t);
  std::uintptr_t arg;
};

struct ClassSpec {
  const char* name = nullptr;
  std::string doc;  // whole docstring ("Name(a, b)\n--\n\n"); empty: none
  Py_ssize_t basic_size = 0;
  destructor dealloc = nullptr;
  std::vector<PyType_Slot> slots;  // protocol slots and the constructor, in declaration order
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getsets;
  std::vector<ClassAttr> attrs;
};

// The per-class cell of the type object.
struct TypeCell {
  std::atomic<PyTypeObject*> type{nullptr};
  std::atomic<bool> filled{false};
  Mutex m;
  std::vector<std::thread::id> installing;
};

// Get-or-create. Fallible: errors become RuntimeError "An error occurred while initializing class
// X" (PyErrSet thrown). Infallible: the error is printed and the fatal error "failed to create type
// object for X" is thrown.
PyTypeObject* get_type_object(TypeCell& cell, const ClassSpec& spec, bool fallible);

// Adds an object to a module under `name`, appending the name to the module's `__all__`.
void add_to_module(PyObject* module, const char* name, PyObject* obj);

// The constructor slot of classes without one: TypeError "No constructor defined for X".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// ---- instances ----

template <class T>
struct Instance {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;  // 0 free, n > 0 shared borrows, -1 exclusive
  fork::Origin origin;             // consulted for process-bound classes
  T value;
};

template <class T>
const ClassSpec& spec_of() {
  static const ClassSpec* spec = new ClassSpec(PyClass<T>::spec());  // lives with its type object
  return *spec;
}
template <class T>
TypeCell& cell_of() {
  static TypeCell cell;
  return cell;
}

template <Bound T>
PyTypeObject* type_object() {
  TypeCell& c = cell_of<T>();
  if (PyTypeObject* t = c.type.load(std::memory_order_acquire); t && c.filled.load(std::memory_order_acquire))
    return t;
  return get_type_object(c, spec_of<T>(), false);
}

template <Bound T>
void add_class(PyObject* module) {
  PyTypeObject* t = get_type_object(cell_of<T>(), spec_of<T>(), true);
  add_to_module(module, spec_of<T>().name, reinterpret_cast<PyObject*>(t));
}

template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if (!ProcessBound<T> || !inst->origin.inherited()) inst->value.~T();
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

Ref alloc_instance(PyTypeObject* type);

// A new instance holding `value` (of `type`, a constructor's class, or of T's own class).
template <Bound T>
Ref create_class_object(T value, PyTypeObject* type = nullptr) {
  Ref obj = alloc_instance(type ? type : type_object<T>());
  auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
  new (&inst->borrow) std::atomic<Py_ssize_t>(0);
  new (&inst->origin) fork::Origin();
  new (&inst->value) T(std::move(value));
  return obj;
}

template <Bound T>
bool is_instance(PyObject* obj) {
  PyTypeObject* t = type_object<T>();
  return Py_TYPE(obj) == t || PyType_IsSubtype(Py_TYPE(obj), t);
}

template <class T>
Instance<T>* instance_of(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj);
}

// A shared borrow: the value may be read while it lives.
template <class T>
class Borrowed {
 public:
  explicit Borrowed(Instance<T>* inst) : inst_(inst) { Py_INCREF(reinterpret_cast<PyObject*>(inst)); }
  Borrowed(Borrowed&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
  Borrowed(const Borrowed&) = delete;
  ~Borrowed() {
    if (!inst_) return;
    inst_->borrow.fetch_sub(1, std::memory_order_release);
    let_go(reinterpret_cast<PyObject*>(inst_));
  }
  const T& operator*() const { return inst_->value; }
  const T* operator->() const { return &inst_->value; }

 private:
  Instance<T>* inst_;
};

// An exclusive borrow: the value may be changed while it lives.
template <class T>
class BorrowedMut {
 public:
  explicit BorrowedMut(Instance<T>* inst) : inst_(inst) { Py_INCREF(reinterpret_cast<PyObject*>(inst)); }
  BorrowedMut(BorrowedMut&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
  BorrowedMut(const BorrowedMut&) = delete;
  ~BorrowedMut() {
    if (!inst_) return;
    inst_->borrow.store(0, std::memory_order_release);
    let_go(reinterpret_cast<PyObject*>(inst_));
  }
  T& operator*() const { return inst_->value; }
  T* operator->() const { return &inst_->value; }

 private:
  Instance<T>* inst_;
};

// Takes a shared borrow of an instance whose type is known; false while it is borrowed exclusively.
bool try_borrow_shared(std::atomic<Py_ssize_t>& flag);

// RuntimeError "X was created before this process was forked ..." for an inherited instance.
[[noreturn]] void raise_inherited(const char* class_name);

template <Bound T>
void check_origin(const Instance<T>* inst) {
  if constexpr (ProcessBound<T>)
    if (inst->origin.inherited()) raise_inherited(spec_of<T>().name);
}

template <Bound T>
Borrowed<T> extract_ref(PyObject* obj) {
  if (!is_instance<T>(obj)) raise_conversion_error(obj, spec_of<T>().name);
  auto* inst = instance_of<T>(obj);
  check_origin(inst);
  if (!try_borrow_shared(inst->borrow)) raise(PyExc_RuntimeError, "Already mutably borrowed");
  return Borrowed<T>(inst);
}

template <Bound T>
BorrowedMut<T> extract_mut(PyObject* obj) {
  if (!is_instance<T>(obj)) raise_conversion_error(obj, spec_of<T>().name);
  auto* inst = instance_of<T>(obj);
  check_origin(inst);
  Py_ssize_t expected = 0;
  if (!inst->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel))
    raise(PyExc_RuntimeError, "Already borrowed");
  return BorrowedMut<T>(inst);
}

}  // namespace qz::py
