// A call on a hand's line from Python. A call of one request that finds the line idle runs on the
// caller's event loop: its request is written during the call, the loop watches the port and reads
// the reply when it comes, and the future is completed right there, so no thread is woken and no
// completion crosses threads. Every other call (several requests, a busy line, the firmware update,
// a close) runs on the line's worker through the bridge. Either way a call takes its turn on the
// line in the order calls were made, and the operation is the same code.
#pragma once

#include <memory>
#include <utility>

#include "modbus/modbus_ctx.h"
#include "python/bridge.h"

namespace qz::py {

// `here_if_idle`: the operation sends at most one request, so it may run on the caller's loop.
Ref start_line_call(const modbus::CtxHandle& ctx, std::shared_ptr<bridge::Outcome> outcome, asio::awaitable<void> run,
                    bool here_if_idle);

template <class T>
struct LineCall {
  modbus::CtxHandle ctx;
  Awaitable<T> op;
  bool here_if_idle = false;

  Ref start() && {
    auto outcome = std::make_shared<bridge::TypedOutcome<T>>();
    return start_line_call(ctx, outcome, bridge::run_into<T>(outcome, std::move(op)), here_if_idle);
  }
};

}  // namespace qz::py
