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
//
// A plain record lists its members once: `.record<&Bar::x, &Bar::y>({{"x"}, {"y", "doc"}})` gives the
// constructor Bar(x, y) and the two read-only properties.
//     }
//   };
//
// A method whose first parameter is `T&` borrows `self` exclusively, `const T&` shared. A result of
// type Awaitable<U> is handed to the asyncio bridge; such a method must copy what its operation
// needs out of `self` (the borrow ends when the method returns).
#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
template <class T>
struct is_pinned : std::false_type {};
template <class T>
struct is_pinned<Pinned<T>> : std::true_type {};
// A result that starts its own awaitable and gives its future.
template <class T>
concept Startable = requires(T t) {
  { std::move(t).start() } -> std::same_as<Ref>;
};

// Whether an argument of type T may be kept by an operation that outlives the call: it owns what it
// holds and needs no interpreter lock to be dropped. Views, references and pointers into the call's
// converted arguments dangle once the call returns; Python references and borrows must not be
// released on a worker.
template <class T>
struct owned_arg : std::bool_constant<!std::is_reference_v<T> && !std::is_pointer_v<T>> {};
template <class C, class Tr>
struct owned_arg<std::basic_string_view<C, Tr>> : std::false_type {};
template <class T, std::size_t N>
struct owned_arg<std::span<T, N>> : std::false_type {};
template <>
struct owned_arg<BytesView> : std::false_type {};
template <>
struct owned_arg<Ref> : std::false_type {};
template <class T>
struct owned_arg<MutArg<T>> : std::false_type {};
template <class T>
struct owned_arg<std::optional<T>> : owned_arg<T> {};
template <class T>
struct owned_arg<std::vector<T>> : owned_arg<T> {};
static_assert(owned_arg<std::vector<std::string>>::value && !owned_arg<const std::string&>::value &&
              !owned_arg<std::optional<std::string_view>>::value);

// The parameters of F after its first `Skip` (native) ones all pass owned_arg.
template <auto F, std::size_t Skip>
constexpr bool owned_args() {
  using All = typename Signature<decltype(F)>::Args;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (owned_arg<std::tuple_element_t<Skip + I, All>>::value && ...);
  }(std::make_index_sequence<std::tuple_size_v<All> - Skip>{});
}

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
void set_call_info(std::string callable, std::vector<const char*> params) {
  CallInfo& info = call_info<F>();
  info.callable = intern(std::move(callable));
  info.params = std::move(params);
  info.required = required_params<F>(std::tuple_size_v<typename Signature<decltype(F)>::Args> - info.params.size());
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
  // F may be the coroutine itself, whose frame keeps its parameters after this call has returned.
  // (A Pinned or Startable result is never a coroutine's: such F copies what its operation needs.)
  static_assert(!is_awaitable<R>::value || owned_args<F, Skip>(),
                "an awaitable outlives the call: take its arguments by value, as owning types");
  auto values = convert_args<F, Skip>(args, kwargs);
  auto call = [&]() -> decltype(auto) {
    return std::apply([&](auto&... v) -> decltype(auto) { return F(head..., std::move(v)...); }, values);
  };
  if constexpr (std::is_void_v<R>) {
    call();
    return Ref::borrow(Py_None);
  } else if constexpr (is_awaitable<R>::value) {
    return spawn_awaitable(call());
  } else if constexpr (is_pinned<R>::value) {
    auto pinned = call();
    return spawn_awaitable(std::move(pinned.op), std::move(pinned.executor));
  } else if constexpr (Startable<R>) {
    return call().start();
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

// The asynchronous-iterator slots of a class whose value holds a `subscription`: __aiter__ returns
// the object itself (shared borrow); __anext__ (exclusive borrow) hands Next(a new reference to the
// subscription) to the bridge.
template <class T>
PyObject* aiter_entry(PyObject* self) noexcept {
  return guarded(
      [&] {
        auto borrowed = extract_ref<T>(self);
        return Ref::borrow(self).release();
      },
      nullptr);
}
template <class T, auto Next>
PyObject* anext_entry(PyObject* self) noexcept {
  return guarded(
      [&] {
        auto subscription = extract_mut<T>(self)->subscription;
        return spawn_awaitable(Next(std::move(subscription))).release();
      },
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
  using Type = M;
  static const M& get(const C& c) { return c.*P; }
};

// A const member function as a free function of the object, so that methods and computed
// properties can be bound as `&T::fn` as well as by a function taking `const T&`.
template <auto Fn>
struct ConstMemberFn;
template <class C, class R, R (C::*P)() const>
struct ConstMemberFn<P> {
  static R call(const C& c) { return (c.*P)(); }
};
template <class C, class R, R (C::*P)() const noexcept>
struct ConstMemberFn<P> {
  static R call(const C& c) { return (c.*P)(); }
};
template <auto F>
constexpr auto free_fn() {
  if constexpr (std::is_member_function_pointer_v<decltype(F)>)
    return &ConstMemberFn<F>::call;
  else
    return F;
}

// The constructor of a record: every field, in declaration order.
template <class T, auto... Members>
T construct_fields(typename MemberOf<Members>::Type... values) {
  T out{};
  ((out.*Members = std::move(values)), ...);
  return out;
}

struct FieldDef {
  const char* name;
  const char* doc = "";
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
  ClassBuilder& constructor(std::vector<const char*> params) {
    set_call_info<F>(std::string(spec_.name) + ".__new__()", std::move(params));
    spec_.doc = signature_doc(spec_.name, call_info<F>(), false);
    spec_.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&ctor_entry<F>)});
    return *this;
  }

  template <auto M>
  ClassBuilder& field(const char* name, const char* doc = "") {
    return property<&MemberOf<M>::get>(name, doc);
  }

  // A record: a constructor taking every field in declaration order, and a read-only property per
  // field. `fields` names the members in the same order.
  template <auto... Members>
  ClassBuilder& record(std::initializer_list<FieldDef> fields) {
    std::vector<const char*> names;
    for (const FieldDef& f : fields) names.push_back(f.name);
    constructor<&construct_fields<T, Members...>>(std::move(names));
    return this->fields<Members...>(fields);
  }

  // A read-only property per member, named (and documented) by `fields` in the same order.
  template <auto... Members>
  ClassBuilder& fields(std::initializer_list<FieldDef> fields) {
    if (fields.size() != sizeof...(Members)) panic(std::string("fields of ") + spec_.name + " do not match");
    const FieldDef* f = fields.begin();
    ((field<Members>(f->name, f->doc), ++f), ...);
    return *this;
  }

  template <auto Getter>
  ClassBuilder& property(const char* name, const char* doc = "") {
    spec_.getsets.push_back({name, &getter_entry<T, free_fn<Getter>()>, nullptr, doc, nullptr});
    return *this;
  }

  template <auto Fn>
  ClassBuilder& method(const char* name, std::initializer_list<const char*> params = {}, const char* doc = "") {
    constexpr auto F = free_fn<Fn>();
    set_call_info<F>(std::string(spec_.name) + "." + name + "()", std::vector<const char*>(params));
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

  template <auto Next>
  ClassBuilder& async_iterator() {
    slot(Py_am_aiter, reinterpret_cast<void*>(&aiter_entry<T>));
    return slot(Py_am_anext, reinterpret_cast<void*>(&anext_entry<T, Next>));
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
  set_call_info<F>(std::string(name) + "()", std::vector<const char*>(params));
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
