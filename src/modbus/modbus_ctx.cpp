/*
 * Opens a Modbus RTU context on a serial port's shared line and runs register requests through one
 * path: request() checks the port and the register count, picks the policy and time limit, and
 * then either hands the exchange to the ExchangeDriver open on this thread or runs it on the
 * client. The typed read and write helpers are thin layers over request(). SharedCtx serialises
 * operations on a line: take_here() records a line taken away from the worker in thread-local
 * state, and lock_now() or lock() on the same thread turns that into a Lock. Otherwise lock()
 * waits on the line's async mutex. Waits register cancellation signals that wake_waiting() fires
 * once a closed client's line has been handed over.
 */
#include "modbus/modbus_ctx.h"

#include <algorithm>
#include <cassert>
#include <span>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "serial/raw_port.h"
#include "utils/convert.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace qz::modbus {
namespace {

// Caches the slave so that set_slave is called only when the target changes.
void select_slave(ModbusCtx& ctx, std::uint8_t slave) {
  if (ctx.slave == slave) return;
  ctx.client->set_slave(slave);
  ctx.slave = slave;
}

// Hands `x` to the driver that holds the line away from its worker and resumes when it is done.
asio::awaitable<void> drive_elsewhere(ExchangeDriver& driver, RtuClient& client, std::shared_ptr<AwayExchange> x) {
  // Turns the driver's completion callback into an awaitable. The handler is move-only, so it
  // lives in a shared pointer that the completion lambda can copy.
  const bool finished = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // Resumed through the executor, never from inside this initiation: a driver may finish
        // the exchange before drive() returns.
        driver.drive(client, std::move(x), [h](bool ok) {
          const auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, ok] { std::move (*h)(ok); });
        });
      },
      asio::use_awaitable);
  // A false completion means the exchange was not finished, and it surfaces as operation_aborted.
  if (!finished) throw asio::system_error(asio::error::operation_aborted);
}

// One request under its policy: the attempts it allows, a Warn record for each that failed.
asio::awaitable<Result<Words>> request(ModbusCtx& ctx, std::uint8_t slave, Request req, std::optional<Policy> chosen) {
  // A closed port fails before the slave is selected or the request is checked.
  if (!ctx.client->is_open()) co_return Error(fmt::format("serial port {} is closed", ctx.port_name));
  select_slave(ctx, slave);
  RequestText text(req);
  QZ_TRACE(kCtxTarget, "{}", *text);
  if (!req.valid()) {
    // The count checked is the word count for multi-register writes and the register count
    // otherwise. A read with count 0, for example, reports "register count 0 outside
    // 1..kMaxReadCount".
    const std::size_t n = req.function == Function::WriteMultipleRegisters ? req.words.size() : req.count;
    const std::size_t most = req.function == Function::WriteMultipleRegisters ? kMaxWriteCount : kMaxReadCount;
    co_return Error(fmt::format("{} failed: register count {} outside 1..{}", *text, n, most));
  }
  const Policy policy = chosen.value_or(default_policy(req));
  // The per-attempt limit depends on the line's baud, so slower ports allow more time per attempt.
  const auto limit = limit_of(policy, req, ctx.client->baud());
  // With a driver open on this thread, the exchange is shared with that driver, and the result is
  // taken only after the driver reports completion.
  if (ExchangeDriver* driver = ExchangeDriver::current()) {
    // Shared: the line's worker may have to finish it after this operation has gone.
    auto x = std::make_shared<AwayExchange>(*ctx.client, std::move(req), policy, limit);
    co_await drive_elsewhere(*driver, *ctx.client, x);
    co_return x->exchange().take_result();
  }
  // Otherwise the exchange uses the line's receive buffer and book, and the client runs it
  // directly.
  Line& line = *ctx.client->line();
  Exchange x(std::move(req), policy, limit, line.received, line.book);
  co_return co_await ctx.client->run(x);
}

// Passes errors through unchanged, and turns an empty reply into an error rather than reading past
// its end.
Result<std::uint16_t> first_word(Result<std::vector<std::uint16_t>> r) {
  if (!r) return std::move(r).error();
  if (r->empty()) return Error("reply holds no register");
  return r->front();
}

}  // namespace

Result<ModbusCtx> open_modbus_ctx(asio::any_io_executor ex, std::string port_name, std::uint32_t baud, std::uint8_t slave) {
  QZ_INFO(kCtxTarget, "open serial port: {}, baudrate: {}", port_name, baud);
  // A zero baud is rejected before the port is opened.
  if (baud == 0) return Error("invalid baud rate: 0");
  // Opening leaves the line as it is; its settings are set once the port's line is known, since a
  // firmware update on it may hold them.
  auto fd = serial::open_port(port_name);
  if (!fd) return std::move(fd).error();
  // The line is the one this process already has for the device, or a new one served by `ex`.
  auto line = line_of(fd->get(), std::move(ex));
  auto client = std::make_shared<RtuClient>(line, std::move(*fd), baud, slave);
  // Settings are applied only after the client exists; on failure the error is returned and the
  // new client is dropped.
  if (Status set = line->settings.set_up(client->port(), port_name, baud); !set) return std::move(set).error();
  QZ_INFO(kCtxTarget, "serial port opened: {}", port_name);
  ModbusCtx ctx;
  ctx.port_name = std::move(port_name);
  ctx.client = std::move(client);
  ctx.slave = slave;
  return ctx;
}

Result<ModbusCtx> open_modbus_ctx(std::string port_name, std::uint32_t baud, std::uint8_t slave) {
  return open_modbus_ctx(bridge_runtime().executor(), std::move(port_name), baud, slave);
}

asio::awaitable<Status> close_modbus_ctx(ModbusCtx& ctx) { co_return ctx.client->close(); }

asio::awaitable<Status> write_register(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t value,
                                       std::optional<Policy> policy) {
  // A write's reply words are discarded; only success or the error is kept.
  auto r = co_await request(ctx, slave, Request::write_single(slave, address, value), policy);
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

asio::awaitable<Status> write_register_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, bool flag) {
  // Maps the flag to 1 or 0 and uses the default policy.
  co_return co_await write_register(ctx, slave, address, flag ? 1 : 0);
}

asio::awaitable<Status> write_multiple_registers(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address,
                                                 std::vector<std::uint16_t> words, std::optional<Policy> policy) {
  auto r = co_await request(ctx, slave, Request::write_multiple(slave, address, std::move(words)), policy);
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                      std::uint16_t address, std::uint16_t count,
                                                                      std::optional<Policy> policy) {
  co_return co_await request(ctx, slave, Request::read_holding(slave, address, count), policy);
}

asio::awaitable<Result<std::uint16_t>> read_holding_reg(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  co_return first_word(co_await read_holding_regs(ctx, slave, address, 1));
}

asio::awaitable<Result<bool>> read_holding_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  auto r = co_await read_holding_reg(ctx, slave, address);
  if (!r) co_return std::move(r).error();
  // Any nonzero register value reads as true.
  co_return *r != 0;
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                    std::uint16_t address, std::uint16_t count) {
  // Input-register reads always run under the default policy.
  co_return co_await request(ctx, slave, Request::read_input(slave, address, count), std::nullopt);
}

asio::awaitable<Result<std::uint16_t>> read_input_reg(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  co_return first_word(co_await read_input_regs(ctx, slave, address, 1));
}

asio::awaitable<Result<std::string>> read_input_string(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address,
                                                       std::uint16_t count) {
  auto r = co_await read_input_regs(ctx, slave, address, count);
  if (!r) co_return std::move(r).error();
  co_return registers_to_string(*r);
}

asio::awaitable<Result<std::vector<std::string>>> read_input_strings(ModbusCtx& ctx, std::uint8_t slave,
                                                                     std::uint16_t address, std::uint16_t words_each,
                                                                     std::uint16_t texts) {
  auto r = co_await read_input_regs(ctx, slave, address, static_cast<std::uint16_t>(words_each * texts));
  if (!r) co_return std::move(r).error();
  std::vector<std::string> out;
  // A words_each of 0 gives no texts. For example, words_each 4 and a 10-word reply give texts of
  // 4, 4 and 2 words.
  for (std::size_t i = 0; words_each > 0 && i < r->size(); i += words_each)
    out.push_back(registers_to_string(std::span(*r).subspan(i, std::min<std::size_t>(words_each, r->size() - i))));
  co_return out;
}

namespace {
// The line that take_here() took for the operation this thread is about to run, and its hold.
struct TakenHere {
  Line* line = nullptr;
  std::uint64_t hold = 0;
};
// One entry per thread, so a thread holds at most one taken line at a time.
thread_local TakenHere t_taken_here;
}  // namespace

bool SharedCtx::take_here() {
  // Refuses when this thread already holds a taken line, or when any operation is bound for the
  // worker, so that worker-bound operations keep their order. A hold of 0 from take_away means the
  // line was busy.
  if (t_taken_here.line || line_->bound_for_worker.load() != 0) return false;
  const std::uint64_t hold = line_->take_away();
  if (hold == 0) return false;
  t_taken_here = {line_.get(), hold};
  return true;
}

void SharedCtx::give_back_here() {
  // Acts only when this thread's taken line is this context's line; std::exchange clears the entry
  // so the hold is given back once.
  if (t_taken_here.line != line_.get()) return;
  line_->give_back_away(std::exchange(t_taken_here, {}).hold);
}

std::optional<SharedCtx::Lock> SharedCtx::lock_now() {
  // Consumes the line taken for this thread into a Lock that gives the hold back when it ends.
  if (t_taken_here.line == line_.get()) return Lock(*this, std::exchange(t_taken_here, {}).hold);
  // A closed port is never used again: nothing to wait for (a firmware transfer may hold the line
  // for minutes).
  if (!ctx_.client->is_open()) return Lock(*this, AsyncMutex::Guard());
  if (line_->lock.try_lock()) return Lock(*this, AsyncMutex::Guard(&line_->lock));
  return std::nullopt;
}

asio::awaitable<SharedCtx::Lock> SharedCtx::lock() {
  if (std::optional<Lock> now = lock_now()) co_return std::move(*now);

  // The wait ends when the line is ours, when the caller cancels, or when the port is closed under
  // a handed-over line (wake_waiting).
  asio::cancellation_signal wake;
  // The caller's cancellation is forwarded into `wake`, so either source ends the same wait.
  const asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  // Registers `wake` in waiting_ for wake_waiting() and unregisters it on scope exit. It also
  // clears the caller's slot so that it no longer points at this frame.
  struct Waiting {
    SharedCtx& self;
    asio::cancellation_signal& wake;
    asio::cancellation_slot caller;
    Waiting(SharedCtx& s, asio::cancellation_signal& w, asio::cancellation_slot c) : self(s), wake(w), caller(c) {
      std::lock_guard lk(self.waiting_m_);
      self.waiting_.push_back(&wake);
      if (caller.is_connected()) caller.assign([&w = wake](asio::cancellation_type t) { w.emit(t); });
    }
    ~Waiting() {
      if (caller.is_connected()) caller.clear();
      std::lock_guard lk(self.waiting_m_);
      std::erase(self.waiting_, &wake);
    }
  };
  bool held = false;
  {
    Waiting waiting(*this, wake, caller);
    Line::Waiter watching(line_);
    // Gives false when `wake` fired, whether from the caller's cancel or from wake_waiting().
    held = co_await line_->lock.lock(wake.slot());
  }
  if (held) co_return Lock(*this, AsyncMutex::Guard(&line_->lock));
  // A wait ended because the port was closed yields a lineless lock; any other unheld end counts
  // as cancellation.
  if (!ctx_.client->is_open()) co_return Lock(*this, AsyncMutex::Guard());
  throw asio::system_error(asio::error::operation_aborted);
}

void SharedCtx::wake_waiting() {
  std::vector<asio::cancellation_signal*> waiting;
  {
    std::lock_guard lk(waiting_m_);
    // Copied so that waiting_m_ is not held while the signals are emitted.
    waiting = waiting_;
  }
  // Each wait ends through its channel, which posts the waiter's resumption: none of them is gone
  // before its turn here.
  for (asio::cancellation_signal* wake : waiting) wake->emit(asio::cancellation_type::terminal);
}

LineHold SharedCtx::Lock::hand_over() {
  // Handing over requires the client's own port to be closed already.
  assert(!owner_->ctx_.client->is_open());
  handed_over_ = true;
  // The guard and the settings hold move into the LineHold, so this Lock no longer releases them.
  return LineHold(owner_->line_, std::move(guard_), std::move(settings_));
}

SharedCtx::Lock::~Lock() {
  // Releases the settings first, then gives back any hold away. After a hand-over it ends this
  // client's pending waits, which then see the closed port and go ahead without the line.
  settings_.release();
  if (away_ != 0) owner_->line_->give_back_away(away_);
  if (handed_over_) owner_->wake_waiting();
}

CtxHandle make_ctx_handle(ModbusCtx ctx) { return std::make_shared<SharedCtx>(std::move(ctx)); }

}  // namespace qz::modbus
