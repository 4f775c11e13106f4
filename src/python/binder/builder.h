// One registration pattern for every class and module function: native functions are bound by
// their signatures, so argument names, conversions, borrows of `self` and result conversion are all
// derived, never written per method.
//
//   template <> struct PyClass<Foo> {
//     static ClassSpec spec() {
//       return ClassBuilder<Foo>("Foo")
//           .constructor<&make_foo>({"a", "b"})      // Foo make_foo(int, std::string)
//           .field<&Foo::a>("a")                      // read-only property
//           .property<&foo_text>("description")       // R foo_text(const Foo&)
//           .method<&foo_send>("send", {"data"})      // R foo_send(const Foo&, BytesView)
//           .build();
//     }
//   };
//
// A method whose first parameter is `T&` borrows `self` exclusively, `const T&` shared. A result of
// type Awaitable<U> is handed to the asyncio bridge; such a method must copy what its operation
// needs out of `self` (the borrow ends when the method returns).
#pragma once

#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "python/binder/convert.h"
#include "python/bridge.h"

namespace qz::py {

// Text that lives for the rest of the process (names and docstrings handed to the interpreter).
const char* intern(std::string text);

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<Awaitable<T>> : std::true_type {};

struct CallInfo {
  const char* callable = nullptr;  // "Class.method()" / "function()"
  std::vector<const char*> params;
  std::size_t required = 0;
};

template <auto F>
CallInfo& call_info() {
  static CallInfo info;
  return info;
}

// The number of leading parameters of F (after `skip` leading native ones) that are required:
// those before the first optional one.
template <auto F>
std::size_t required_params(std::size_t skip) {
  using Args = typename Signature<decltype(F)>::Args;
  std::size_t req = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool optional_seen = false;
    ((I >= skip ? (optional_seen = optional_seen || is_optional<std::decay_t<std::tuple_element_t<I, Args>>>::value,
                   req += optional_seen ? 0 : 1, 0)
                : 0),
     ...);
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  return req;
}

template <auto F>
void set_call_info(std::string callable, std::initializer_list<const char*> params) {
  CallInfo& info = call_info<F>();
  info.callable = intern(std::move(callable));
  info.params.assign(params.begin(), params.end());
  info.required = required_params<F>(std::tuple_size_v<typename Signature<decltype(F)>::Args> - params.size());
}

// Binds the Python arguments to F's parameters after its first `Skip` (native) ones and converts
// them in parameter order.
template <auto F, std::size_t Skip>
auto convert_args(PyObject* args, PyObject* kwargs) {
  using All = typename Signature<decltype(F)>::Args;
  constexpr std::size_t n = std::tuple_size_v<All> - Skip;
  const CallInfo& info = call_info<F>();
  PyObject* objs[n + 1];
  parse_call(info.callable, {info.params.data(), n}, info.required, args, kwargs, objs);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Braced initialisation converts left to right: the first bad argument is the one reported.
    return std::tuple<std::decay_t<std::tuple_element_t<Skip + I, All>>...>{
        extract_arg<std::decay_t<std::tuple_element_t<Skip + I, All>>>(objs[I], info.params[I])...};
  }(std::make_index_sequence<n>{});
}

// Calls F with `head...` and the converted Python arguments; converts its result.
template <auto F, std::size_t Skip, class... Head>
Ref invoke(PyObject* args, PyObject* kwargs, Head&... head) {
  using R = typename Signature<decltype(F)>::Ret;
  auto values = convert_args<F, Skip>(args, kwargs);
  auto call = [&]() -> decltype(auto) {
    return std::apply([&](auto&... v) -> decltype(auto) { return F(head..., std::move(v)...); }, values);
  };
  if constexpr (std::is_void_v<R>) {
    call();
    return Ref::borrow(Py_None);
  } else if constexpr (is_awaitable<R>::value) {
    return spawn_awaitable(call());
  } else {
    return to_python(call());
  }
}

template <auto F>
PyObject* function_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return invoke<F, 0>(args, kwargs).release(); }, nullptr);
}
template <auto F>
PyObject* function_entry_noargs(PyObject*, PyObject*) noexcept {
  return guarded([&] { return invoke<F, 0>(nullptr, nullptr).release(); }, nullptr);
}

template <class SelfParam>
constexpr bool kExclusiveSelf = !std::is_const_v<std::remove_reference_t<SelfParam>>;

template <class T, auto F, class Fn>
Ref with_self(PyObject* self, Fn&& fn) {
  using SelfParam = std::tuple_element_t<0, typename Signature<decltype(F)>::Args>;
  if constexpr (kExclusiveSelf<SelfParam>) {
    auto b = extract_mut<T>(self);
    return fn(*b);
  } else {
    auto b = extract_ref<T>(self);
    return fn(*b);
  }
}

template <class T, auto F>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&] {
        return with_self<T, F>(self, [&](auto& value) { return invoke<F, 1>(args, kwargs, value); }).release();
      },
      nullptr);
}
template <class T, auto F>
PyObject* method_entry_noargs(PyObject* self, PyObject*) noexcept {
  return guarded(
      [&] { return with_self<T, F>(self, [&](auto& value) { return invoke<F, 1>(nullptr, nullptr, value); }).release(); },
      nullptr);
}

template <class T, auto Getter>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guarded([&] { return with_self<T, Getter>(self, [](const T& v) { return to_python(Getter(v)); }).release(); },
                 nullptr);
}

template <auto Member>
struct MemberOf;
template <class C, class M, M C::*P>
struct MemberOf<P> {
  using Class = C;
  static const M& get(const C& c) { return c.*P; }
};

// "(a, b)" or "($self, a, b)"; an optional parameter shows its default None.
std::string text_signature(const CallInfo& info, bool self);
// "name(a, b)\n--\n\n" followed by the doc text: the interpreter splits off the signature.
inline std::string signature_doc(const char* name, const CallInfo& info, bool self, const char* doc = "") {
  return std::string(name) + text_signature(info, self) + "\n--\n\n" + doc;
}

template <class T>
class ClassBuilder {
 public:
  explicit ClassBuilder(const char* name) {
    spec_.name = name;
    spec_.basic_size = sizeof(Instance<T>);
    spec_.dealloc = &dealloc_instance<T>;
  }

  template <auto F>
  ClassBuilder& constructor(std::initializer_list<const char*> params) {
    set_call_info<F>(std::string(spec_.name) + ".__new__()", params);
    spec_.doc = signature_doc(spec_.name, call_info<F>(), false);
    spec_.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&ctor_entry<F>)});
    return *this;
  }

  template <auto M>
  ClassBuilder& field(const char* name, const char* doc = "") {
    return property<&MemberOf<M>::get>(name, doc);
  }

  template <auto Getter>
  ClassBuilder& property(const char* name, const char* doc = "") {
    spec_.getsets.push_back({name, &getter_entry<T, Getter>, nullptr, doc, nullptr});
    return *this;
  }

  template <auto F>
  ClassBuilder& method(const char* name, std::initializer_list<const char*> params = {}, const char* doc = "") {
    set_call_info<F>(std::string(spec_.name) + "." + name + "()", params);
    PyMethodDef def{name, nullptr, 0, intern(signature_doc(name, call_info<F>(), true, doc))};
    if (params.size() == 0) {
      def.ml_meth = reinterpret_cast<PyCFunction>(&method_entry_noargs<T, F>);
      def.ml_flags = METH_NOARGS;
    } else {
      def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<T, F>));
      def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    }
    spec_.methods.push_back(def);
    return *this;
  }

  ClassBuilder& slot(int id, void* fn) {
    spec_.slots.push_back({id, fn});
    return *this;
  }
  ClassBuilder& attr(const char* name, Ref (*make)(std::uintptr_t), std::uintptr_t arg) {
    spec_.attrs.push_back({name, make, arg});
    return *this;
  }
  ClassBuilder& doc(std::string text) {
    spec_.doc = std::move(text);
    return *this;
  }

  ClassSpec build() { return std::move(spec_); }

 private:
  template <auto F>
  static PyObject* ctor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return create_class_object<T>(invoke_value<F>(args, kwargs), type).release(); }, nullptr);
  }

  template <auto F>
  static T invoke_value(PyObject* args, PyObject* kwargs) {
    return std::apply([](auto&&... v) { return F(std::move(v)...); }, convert_args<F, 0>(args, kwargs));
  }

  ClassSpec spec_;
};

// A module function bound by its signature; its docstring carries the text signature.
template <auto F>
PyMethodDef* function_def(const char* name, std::initializer_list<const char*> params = {}) {
  set_call_info<F>(std::string(name) + "()", params);
  auto* def = new PyMethodDef{name, nullptr, 0, intern(signature_doc(name, call_info<F>(), false))};
  if (params.size() == 0) {
    def->ml_meth = reinterpret_cast<PyCFunction>(&function_entry_noargs<F>);
    def->ml_flags = METH_NOARGS;
  } else {
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
  }
  return def;
}

// Creates the function object bound to `module` and adds it under its name.
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace qz::py
