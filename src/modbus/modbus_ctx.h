// The hand's Modbus RTU connection and its register requests: slave selection, each request sent
// under its policy (attempts, time limit per attempt), a Trace record per request and a Warn record
// per failed attempt.
//
// Every request takes an optional policy; without one it gets default_policy(): the reset policy
// for function-06 writes to 900 and 1009 (sent once, silence after the wait is success, nothing
// owed afterwards), three attempts otherwise. Requests that move the device's state on (a window
// register) pass Policy::once().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "modbus/rtu_client.h"
#include "utils/async_mutex.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace qz::modbus {

// Every function runs in the holder of the line's lock: on the line's worker (client->executor()),
// or on a thread that took the idle line for itself and drives its exchanges (ExchangeDriver).
struct ModbusCtx {
  std::string port_name;
  std::shared_ptr<RtuClient> client;
  std::uint8_t slave = 0;  // the slave last given to the client
};

// Opens the port raw at `baud` (8N1, any rate) on the calling thread and binds a client with its
// own descriptor to it. The port's line is the one this process already has for the device, or a
// new one served by `ex`; the plain form serves a new line on a BRIDGE_RUNTIME worker.
Result<ModbusCtx> open_modbus_ctx(asio::any_io_executor ex, std::string port_name, std::uint32_t baud, std::uint8_t slave);
Result<ModbusCtx> open_modbus_ctx(std::string port_name, std::uint32_t baud, std::uint8_t slave);
// Releases the port (its descriptor is closed); later requests on the context fail at once with
// "serial port <name> is closed". Closing a closed context succeeds.
asio::awaitable<Status> close_modbus_ctx(ModbusCtx& ctx);

asio::awaitable<Status> write_register(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t value,
                                       std::optional<Policy> policy = std::nullopt);
asio::awaitable<Status> write_register_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, bool flag);
asio::awaitable<Status> write_multiple_registers(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address,
                                                 std::vector<std::uint16_t> words,
                                                 std::optional<Policy> policy = std::nullopt);
asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                      std::uint16_t address, std::uint16_t count,
                                                                      std::optional<Policy> policy = std::nullopt);
asio::awaitable<Result<std::uint16_t>> read_holding_reg(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address);
asio::awaitable<Result<bool>> read_holding_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address);
asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                    std::uint16_t address, std::uint16_t count);
asio::awaitable<Result<std::uint16_t>> read_input_reg(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address);
asio::awaitable<Result<std::string>> read_input_string(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address,
                                                       std::uint16_t count);
// `texts` texts of `words_each` registers, read in one request from `address`; a short reply gives
// as many texts as it has runs of words, the last one shorter.
asio::awaitable<Result<std::vector<std::string>>> read_input_strings(ModbusCtx& ctx, std::uint8_t slave,
                                                                     std::uint16_t address, std::uint16_t words_each,
                                                                     std::uint16_t texts);

// Keeps the line settings of a port as they are (PortSettings) until it is released or destroyed.
class SettingsHold {
 public:
  SettingsHold() = default;
  explicit SettingsHold(std::shared_ptr<Line> line) : line_(std::move(line)) { line_->settings.hold(); }
  SettingsHold(SettingsHold&& o) noexcept : line_(std::move(o.line_)) {}
  SettingsHold& operator=(SettingsHold&& o) noexcept {
    if (this != &o) {
      release();
      line_ = std::move(o.line_);
    }
    return *this;
  }
  ~SettingsHold() { release(); }
  void release() {
    if (auto line = std::exchange(line_, nullptr)) line->settings.release();
  }

 private:
  std::shared_ptr<Line> line_;
};

// The line held past the operation that took it: a firmware transfer keeps every client of the port
// off the line, and the port's settings as it set them, until it has ended. Releasing (or
// destroying) the hold lets clients opened meanwhile set theirs, then gives the line to the next
// waiter.
class LineHold {
 public:
  LineHold(std::shared_ptr<Line> line, AsyncMutex::Guard guard, SettingsHold settings) noexcept
      : line_(std::move(line)), guard_(std::move(guard)), settings_(std::move(settings)) {}
  void release() {
    settings_.release();
    guard_.release();
  }

 private:
  std::shared_ptr<Line> line_;  // outlives the guard, which points into it
  AsyncMutex::Guard guard_;
  SettingsHold settings_;  // released before the guard
};

// The context handle: one client's context behind its line's lock. Every hand operation holds the
// lock from its first step to its last, so the requests of two operations never interleave, also
// when they come from two clients on the same port. A client whose port is closed never takes the
// line again: its operations go ahead without it and fail at their first request.
class SharedCtx {
 public:
  class Lock {
   public:
    Lock(SharedCtx& owner, AsyncMutex::Guard guard) : owner_(&owner), guard_(std::move(guard)) {}
    // The line held away from the worker (take_here), as hold `away`.
    Lock(SharedCtx& owner, std::uint64_t away) : owner_(&owner), away_(away) {}
    Lock(Lock&& o) noexcept
        : owner_(o.owner_),
          guard_(std::move(o.guard_)),
          settings_(std::move(o.settings_)),
          away_(std::exchange(o.away_, 0)),
          handed_over_(std::exchange(o.handed_over_, false)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock();
    ModbusCtx& ctx() const noexcept { return owner_->ctx_; }
    ModbusCtx* operator->() const noexcept { return &owner_->ctx_; }
    // False for a closed client's operation, which runs without the line.
    bool holds_line() const noexcept { return guard_.owns_lock() || away_ != 0; }
    // Keeps the port's line settings as they are from now until this lock, or the hold it hands
    // over, ends: a client opened on the port meanwhile sets its own only then, before the line
    // goes to the next waiter.
    void hold_settings() { settings_ = SettingsHold(owner_->line_); }
    // Hands the line to a task that outlives this operation (the firmware transfer), once the
    // client's own port is closed: every other client of the port waits until the returned hold is
    // released. When this lock ends, the client's calls still waiting for the line fail at once
    // instead of waiting for the task.
    LineHold hand_over();

   private:
    SharedCtx* owner_;
    AsyncMutex::Guard guard_;
    SettingsHold settings_;  // released before the guard and the hold away
    std::uint64_t away_ = 0;  // the hold away from the worker, if that is how the line is held
    bool handed_over_ = false;
  };

  // Marks an operation started for the line's worker, from its start to its end: until then no
  // operation takes the line anywhere else (take_here), so operations reach the line in the order
  // they were started.
  class BoundForWorker {
   public:
    explicit BoundForWorker(std::shared_ptr<Line> line) noexcept : line_(std::move(line)) { ++line_->bound_for_worker; }
    BoundForWorker(BoundForWorker&& o) noexcept = default;
    BoundForWorker& operator=(BoundForWorker&&) = delete;
    ~BoundForWorker() {
      if (line_) --line_->bound_for_worker;
    }

   private:
    std::shared_ptr<Line> line_;
  };

  explicit SharedCtx(ModbusCtx ctx) : line_(ctx.client->line()), ctx_(std::move(ctx)) {}
  SharedCtx(const SharedCtx&) = delete;
  SharedCtx& operator=(const SharedCtx&) = delete;
  // Waits in line for the port; cancelling the wait leaves the line. A closed client does not wait
  // (and gets a lock that does not hold the line); a wait is given up when the client's port is
  // closed under a handed-over line.
  asio::awaitable<Lock> lock();
  // The lock, when lock() would have it without waiting.
  std::optional<Lock> lock_now();
  BoundForWorker bound_for_worker() const { return BoundForWorker(line_); }
  // Takes the line at once for an operation that this thread is about to run itself, when the line
  // is idle: nobody holds it, waits for it or is on the way to the worker. The operation's lock()
  // on this thread then finds it taken for it instead of waiting. False when the line is busy.
  // The line is held away from the worker then (Line::take_away): its exchanges are driven here
  // through AwayExchange, and the worker takes one over when its driver falls behind it while
  // others wait.
  bool take_here();
  // Gives back a line taken by take_here() whose operation never asked for it.
  void give_back_here();
  // The worker the line lives on: operations on this context run there.
  const asio::any_io_executor& executor() const noexcept { return line_->executor; }
  // The client's line, whose device and worker never change: readable without the lock.
  const std::shared_ptr<Line>& line() const noexcept { return line_; }
  // The name the client was opened with, which never changes either.
  const std::string& port_name() const noexcept { return ctx_.port_name; }

 private:
  // Ends the waits of this client's operations for the line.
  void wake_waiting();

  std::shared_ptr<Line> line_;
  ModbusCtx ctx_;
  // The signals that end this client's waits for the line; registered and emitted on the line's
  // worker.
  Mutex waiting_m_;
  std::vector<asio::cancellation_signal*> waiting_;
};

using CtxHandle = std::shared_ptr<SharedCtx>;
CtxHandle make_ctx_handle(ModbusCtx ctx);

}  // namespace qz::modbus
