/*
 * Builds a Python type object for a bound class from its ClassSpec, publishes it in the class's
 * TypeCell and then installs the spec's class attributes on it. get_type_object first calls
 * create_type; a compare-exchange on cell.type keeps only one type when threads race. It then
 * calls fill, which makes every attribute, sets each on the type and marks cell.filled. Failures
 * travel as a thrown PyErrSet with the Python error pending: fallible callers get a RuntimeError
 * whose __cause__ is that error, and the others log it and panic. The rest registers objects in a
 * module's __all__, refuses construction, allocates instances and takes shared borrows.
 */
#include "python/binder/class.h"

#include <algorithm>
#include <map>

#include "python/error_text.h"

namespace qz::py {
namespace {

// Log target passed to log_error on the fatal paths below.
constexpr std::string_view kTarget = "qz_device_sdk::python::binder::class";

PyObject* create_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  if (!spec.doc.empty()) {
    // The docstring reaches C as a nul-terminated string, so an embedded nul would cut it short;
    // it is refused instead.
    if (spec.doc.find('\0') != std::string::npos) raise(PyExc_ValueError, "class doc cannot contain nul bytes");
    // The slot points into spec.doc, so the spec must outlive the type; spec_of allocates it once
    // and never frees it.
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc.c_str())});
  }
  // Records whether the spec supplies its own constructor, so that no_constructor is added only
  // when it does not.
  bool has_new = false;
  for (const PyType_Slot& s : spec.slots) {
    has_new |= s.slot == Py_tp_new;
    slots.push_back(s);
  }
  // The interpreter keeps pointers to the method and property tables: they live as long as the type.
  if (!spec.methods.empty()) {
    auto* methods = new std::vector<PyMethodDef>(spec.methods);
    // The interpreter reads the table up to an entry with a null name, so this sentinel ends it.
    methods->push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods->data()});
  }
  if (!spec.getsets.empty()) {
    // A property declared twice keeps the first docstring and the last getter.
    auto* getsets = new std::vector<PyGetSetDef>();
    for (const PyGetSetDef& g : spec.getsets) {
      auto it = std::find_if(getsets->begin(), getsets->end(),
                             [&](const PyGetSetDef& e) { return std::string_view(e.name) == g.name; });
      if (it == getsets->end())
        getsets->push_back(g);
      else
        it->get = g.get;
    }
    getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getsets->data()});
  }
  // A default type cannot be subclassed from Python, because Py_TPFLAGS_BASETYPE is not set.
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  // Calling a class whose spec has no constructor then raises TypeError instead of falling back to
  // a base constructor.
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({0, nullptr});

  // PyType_FromSpec takes the text before the last dot as __module__, so the class reports module
  // "builtins" and __name__ spec.name.
  auto* qualified = new std::string("builtins." + std::string(spec.name));  // kept by the type
  PyType_Spec ts{qualified->c_str(), int(spec.basic_size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&ts);
  // Callers throw PyErrSet and rely on an error being pending, so a null result always leaves one
  // set.
  if (!type && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return type;
}

// Raises RuntimeError(text) whose __cause__ is the pending error.
[[noreturn]] void raise_with_cause(const std::string& text) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns value into an exception instance, which can then carry the traceback and
  // become the cause.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject* wrapped = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
  // PyException_SetCause takes over the reference to value, so value is released only on the other
  // branch.
  if (wrapped && value) PyException_SetCause(wrapped, value);
  else Py_XDECREF(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  // If making the RuntimeError itself failed, the error from that call is the one left pending.
  if (wrapped) {
    PyErr_SetObject(PyExc_RuntimeError, wrapped);
    Py_DECREF(wrapped);
  }
  throw PyErrSet{};
}

// Builds the class attributes and installs them once; throws with the wrapped error.
void fill(TypeCell& cell, PyTypeObject* type, const ClassSpec& spec) {
  // This thread's id marks the attribute build as in progress, so that re-entry on the same thread
  // can be detected.
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lk(cell.m);
    // A row is an instance of its own class: making it asks for the type again from this step.
    if (std::find(cell.installing.begin(), cell.installing.end(), me) != cell.installing.end()) return;
    cell.installing.push_back(me);
  }
  // Every exit after the mark is pushed goes through leave, including the path that raises.
  auto leave = [&] {
    std::lock_guard lk(cell.m);
    cell.installing.erase(std::find(cell.installing.begin(), cell.installing.end(), me));
  };
  std::vector<std::pair<const char*, Ref>> made;
  made.reserve(spec.attrs.size());
  for (const ClassAttr& a : spec.attrs) {
    try {
      // Attributes are made outside the lock, so a maker that asks for this type again returns
      // early instead of deadlocking.
      made.emplace_back(a.name, a.make(a.arg));
    } catch (const PyErrSet&) {
      leave();
      raise_with_cause("An error occurred while initializing `" + std::string(spec.name) + "." + a.name + "`");
    }
  }
  leave();
  if (cell.filled.load(std::memory_order_acquire)) return;  // another thread won; drop ours
  for (auto& [name, obj] : made) {
    // A failure leaves filled false, so a later get_type_object builds and sets the attributes
    // again.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, obj.get()) < 0)
      raise_with_cause("An error occurred while initializing `" + std::string(spec.name) + ".__dict__`");
  }
  // The release store pairs with the acquire loads in type_object and get_type_object.
  cell.filled.store(true, std::memory_order_release);
}

}  // namespace

PyTypeObject* get_type_object(TypeCell& cell, const ClassSpec& spec, bool fallible) {
  try {
    PyTypeObject* type = cell.type.load(std::memory_order_acquire);
    if (!type) {
      PyObject* created = create_type(spec);
      if (!created) throw PyErrSet{};
      PyTypeObject* expected = nullptr;
      // Only the first type stored is published; on failure expected holds the winner's type and
      // ours is released.
      if (cell.type.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(created)))
        type = reinterpret_cast<PyTypeObject*>(created);
      else {
        Py_DECREF(created);
        type = expected;
      }
    }
    if (!cell.filled.load(std::memory_order_acquire)) fill(cell, type, spec);
    return type;
  } catch (const PyErrSet&) {
    // raise_with_cause never returns, so only the infallible path reaches the panic.
    if (fallible) raise_with_cause("An error occurred while initializing class " + std::string(spec.name));
    const std::string text = "failed to create type object for " + std::string(spec.name);
    log_error(kTarget, text + ": ", ErrorForm::debug_trace);
    panic(text);
  }
}

void add_to_module(PyObject* module, const char* name, PyObject* obj) {
  // Failing to make the name string is treated as fatal rather than raised.
  Ref py_name = Ref::steal(PyUnicode_FromString(name));
  if (!py_name) {
    log_error(kTarget, "Python API call failed: ", ErrorForm::debug_trace);
    panic("Python API call failed");
  }
  // A missing __all__ is replaced by a new empty list stored on the module; any other lookup error
  // propagates.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) throw PyErrSet{};
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw PyErrSet{};
    }
  }
  // Takes ownership of the reference from either branch above.
  Ref all_ref = Ref::steal(all);
  // An __all__ that is not a list gives a TypeError instead of being appended to.
  if (!PyList_Check(all)) raise_conversion_error(all, "PyList");
  if (PyList_Append(all, py_name.get()) < 0) panic("could not append __name__ to __all__");
  check(PyObject_SetAttr(module, py_name.get(), obj));
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = "<unknown>";
  // Reads __name__ from the type actually called, so a call on a subclass names the subclass.
  if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__")) {
    if (const char* s = PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, nullptr) : nullptr) name = s;
    Py_DECREF(n);
  }
  // Clears any error from the name lookup, so the TypeError below is the only one pending.
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + name).c_str());
  return nullptr;
}

Ref alloc_instance(PyTypeObject* type) {
  // Uses the type's own allocator when it has one. The instance's borrow, origin and value fields
  // stay unconstructed until create_class_object builds them.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (!obj) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PyErrSet{};
  }
  return Ref::steal(obj);
}

void raise_inherited(const char* class_name) {
  raise(PyExc_RuntimeError, std::string(class_name) +
                                " was created before this process was forked and belongs to the parent process; "
                                "create a new one in this process");
}

bool try_borrow_shared(std::atomic<Py_ssize_t>& flag) {
  Py_ssize_t cur = flag.load(std::memory_order_acquire);
  // compare_exchange_weak reloads cur on failure, so an exclusive borrow (-1) taken meanwhile ends
  // the loop: a count of 2 becomes 3 and returns true, while -1 returns false.
  while (cur != -1) {
    if (flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace qz::py
