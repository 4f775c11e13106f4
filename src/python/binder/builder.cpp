/*
 * Provides the binder's non-template helpers: a process-lifetime store for interned text, the text
 * signature built from a CallInfo, and adding a module function.
 */
#include "python/binder/builder.h"

#include <deque>
#include <mutex>

#include "utils/mutex.h"

namespace qz::py {

const char* intern(std::string text) {
  static Mutex m;
  // The deque is never deleted, so pointers returned by intern stay valid even during static
  // destruction.
  static auto* arena = new std::deque<std::string>();  // addresses stay valid as it grows
  std::lock_guard lk(m);
  return arena->emplace_back(std::move(text)).c_str();
}

std::string text_signature(const CallInfo& info, bool self) {
  std::string out = self ? "($self" : "(";
  for (std::size_t i = 0; i < info.params.size(); ++i) {
    if (self || i > 0) out += ", ";
    out += info.params[i];
    // For example, params a and b with required 1 and self give "($self, a, b=None)".
    if (i >= info.required) out += "=None";
  }
  return out + ")";
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = owned(PyObject_GetAttrString(module, "__name__"));
  Ref fn = owned(PyCFunction_NewEx(def, module, module_name.get()));
  add_to_module(module, def->ml_name, fn.get());
}

}  // namespace qz::py
