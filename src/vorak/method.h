// A hand method as one row: the operation of the hand core it runs, the phrase its failure is
// reported with, and the most requests it sends. Calling the row runs the operation as the Python
// method does: it waits in line for the client's context, holds it for the whole operation, and
// turns a failure into one Info record and one error whose text is the phrase followed by the
// failure's text. A firmware gate that refuses throws Panic, which ends the operation without a
// record; the lock is released either way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "utils/log.h"
#include "utils/result.h"

namespace qz::vorak::client {

inline constexpr std::string_view kClientTarget = "qz_device_sdk::python::vorak::modbus_client";
inline constexpr std::string_view kModuleTarget = "qz_device_sdk::python::vorak::py_mod_vorak";

using modbus::CtxHandle;
using modbus::ModbusCtx;

// The failure of an operation as its method reports it: one Info record, the phrase before the text.
inline Error framed_failure(std::string_view phrase, const Error& e) {
  std::string text = std::string(phrase) + e.full_text();
  QZ_INFO(kClientTarget, "{}", text);
  return Error(std::move(text), e.kind);
}

// One hand operation: the context lock is held from before the gate to after the failure record.
// The failure keeps its kind, so a value the hand cannot take can surface as OverflowError.
template <class T, class... P, class... A>
asio::awaitable<Result<T>> in_frame(CtxHandle handle, std::string_view phrase,
                                    asio::awaitable<Result<T>> (*op)(ModbusCtx&, std::uint8_t, P...),
                                    std::uint8_t slave, A... args) {
  auto locked = co_await handle->lock();
  Result<T> r = co_await op(locked.ctx(), slave, std::move(args)...);
  if (r) co_return r;
  co_return framed_failure(phrase, r.error());
}

// The same for an operation that takes the lock itself, once it is ready for the line (the
// firmware update first waits for its hand, then for the line, which it may keep past its own end).
template <class T, class... P, class... A>
asio::awaitable<Result<T>> in_frame(CtxHandle handle, std::string_view phrase,
                                    asio::awaitable<Result<T>> (*op)(const CtxHandle&, std::uint8_t, P...),
                                    std::uint8_t slave, A... args) {
  Result<T> r = co_await op(handle, slave, std::move(args)...);
  if (r) co_return r;
  co_return framed_failure(phrase, r.error());
}

// The request count of an operation whose data decides how many it sends.
inline constexpr unsigned kAnyRequests = ~0u;

template <class Op>
struct Method;
// `Ctx` is the locked context (ModbusCtx&) or, for an operation that takes the lock itself, the handle.
template <class R, class Ctx, class... P>
struct Method<R (*)(Ctx, std::uint8_t, P...)> {
  using Op = R (*)(Ctx, std::uint8_t, P...);
  // Every part is given: a row without its request count does not compile.
  consteval Method(Op o, std::string_view p, unsigned n) : op(o), phrase(p), max_requests(n) {
    if (n == 0) throw "max_requests: the most requests the operation sends, at least 1";
  }

  Op op;
  std::string_view phrase;
  // At most one: the method may run on the caller's event loop when the line is idle. Declared
  // with the operation (a register row sends one by construction).
  unsigned max_requests;

  R operator()(CtxHandle ctx, std::uint8_t slave, P... args) const {
    return in_frame(std::move(ctx), phrase, op, slave, std::move(args)...);
  }
};
template <class Op>
Method(Op, std::string_view, unsigned) -> Method<Op>;

}  // namespace qz::vorak::client
