#include "modbus/modbus_ctx.h"

#include <algorithm>
#include <span>
#include <utility>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "serial/raw_port.h"
#include "utils/convert.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace qz::modbus {
namespace {

std::string request_text(const Request& r) {
  switch (r.function) {
    case Function::WriteSingleRegister:
      return fmt::format("write_single_register(address: {}, value: {})", r.address, r.words.at(0));
    case Function::ReadHoldingRegisters:
      return fmt::format("read_holding_registers(address: {}, count: {})", r.address, r.count);
    case Function::ReadInputRegisters:
      return fmt::format("read_input_registers(address: {}, count: {})", r.address, r.count);
    case Function::WriteMultipleRegisters:
      return fmt::format("write_multiple_registers(address: {}, data: [{}])", r.address, fmt::join(r.words, ", "));
  }
  return {};
}

void select_slave(ModbusCtx& ctx, std::uint8_t slave) {
  if (ctx.slave == slave) return;
  ctx.client->set_slave(slave);
  ctx.slave = slave;
}

bool is_reset_write(const Request& r) {
  return r.function == Function::WriteSingleRegister && (r.address == kEnterOtaRegister || r.address == kRebootRegister);
}

// The request's text is formatted only when a record or an error needs it.
class LazyText {
 public:
  explicit LazyText(const Request& r) : r_(r) {}
  const std::string& operator*() {
    if (text_.empty()) text_ = request_text(r_);
    return text_;
  }

 private:
  const Request& r_;
  std::string text_;
};

// The hand resets on these writes and may never answer: one attempt, and silence is success.
asio::awaitable<Result<std::vector<std::uint16_t>>> reset_write(ModbusCtx& ctx, Request req) {
  Outcome out = co_await ctx.client->exchange(std::move(req), kResetWait, true);
  if (out.kind == Outcome::Kind::Transport) co_return Error(out.error);
  co_return std::vector<std::uint16_t>{};
}

// One request with its attempts. An exception reply is retried except for function 16, which
// ends with the exception's message.
asio::awaitable<Result<std::vector<std::uint16_t>>> request(ModbusCtx& ctx, std::uint8_t slave, Request req) {
  select_slave(ctx, slave);
  LazyText text(req);
  QZ_TRACE(kCtxTarget, "{}", *text);
  if (!req.valid()) {
    const std::size_t n = req.function == Function::WriteMultipleRegisters ? req.words.size() : req.count;
    const std::size_t most = req.function == Function::WriteMultipleRegisters ? kMaxWriteCount : kMaxReadCount;
    co_return Error(fmt::format("{} failed: register count {} outside 1..{}", *text, n, most));
  }
  if (is_reset_write(req)) co_return co_await reset_write(ctx, std::move(req));

  const auto limit = ctx.client->attempt_limit(req);
  for (unsigned failed = 0; failed < kAttempts; ++failed) {
    Outcome out = co_await ctx.client->exchange(req, limit, failed == 0);
    switch (out.kind) {
      case Outcome::Kind::Reply:
        co_return std::move(out.words);
      case Outcome::Kind::Timeout:
        QZ_WARN(kCtxTarget, "{} timeout, retry {}/{}", *text, failed, kAttempts);
        break;
      case Outcome::Kind::Exception:
        QZ_WARN(kCtxTarget, "{} failed with exception: {}, retry {}/{}", *text, exception_name(out.exception), failed,
                kAttempts);
        if (req.function == Function::WriteMultipleRegisters) co_return Error(exception_message(out.exception));
        break;
      case Outcome::Kind::Transport:
        QZ_WARN(kCtxTarget, "{} failed: {}, retry {}/{}", *text, out.debug_text(), failed, kAttempts);
        break;
    }
  }
  co_return Error(fmt::format("{} failed after {} attempts", *text, kAttempts));
}

Result<std::uint16_t> first_word(Result<std::vector<std::uint16_t>> r) {
  if (!r) return std::move(r).error();
  if (r->empty()) return Error("reply holds no register");
  return r->front();
}

}  // namespace

Result<ModbusCtx> open_modbus_ctx(asio::any_io_executor ex, std::string port_name, std::uint32_t baud, std::uint8_t slave) {
  QZ_INFO(kCtxTarget, "open serial port: {}, baudrate: {}", port_name, baud);
  auto fd = serial::open_raw_port(port_name, baud);
  if (!fd) return std::move(fd).error();
  QZ_INFO(kCtxTarget, "serial port opened: {}", port_name);
  ModbusCtx ctx;
  ctx.port_name = std::move(port_name);
  ctx.client = std::make_shared<RtuClient>(std::move(ex), std::move(*fd), baud, slave);
  ctx.slave = slave;
  return ctx;
}

Result<ModbusCtx> open_modbus_ctx(std::string port_name, std::uint32_t baud, std::uint8_t slave) {
  return open_modbus_ctx(bridge_runtime().executor(), std::move(port_name), baud, slave);
}

asio::awaitable<Status> close_modbus_ctx(ModbusCtx& ctx) { co_return co_await ctx.client->close(); }

asio::awaitable<Status> write_register(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
  auto r = co_await request(ctx, slave, Request::write_single(slave, address, value));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

asio::awaitable<Status> write_register_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, bool flag) {
  co_return co_await write_register(ctx, slave, address, flag ? 1 : 0);
}

asio::awaitable<Status> write_multiple_registers(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address,
                                                 std::vector<std::uint16_t> words) {
  auto r = co_await request(ctx, slave, Request::write_multiple(slave, address, std::move(words)));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                      std::uint16_t address, std::uint16_t count) {
  co_return co_await request(ctx, slave, Request::read_holding(slave, address, count));
}

asio::awaitable<Result<std::uint16_t>> read_holding_reg(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  co_return first_word(co_await read_holding_regs(ctx, slave, address, 1));
}

asio::awaitable<Result<bool>> read_holding_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address) {
  auto r = co_await read_holding_reg(ctx, slave, address);
  if (!r) co_return std::move(r).error();
  co_return *r != 0;
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                    std::uint16_t address, std::uint16_t count) {
  co_return co_await request(ctx, slave, Request::read_input(slave, address, count));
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
  for (std::size_t i = 0; words_each > 0 && i < r->size(); i += words_each)
    out.push_back(registers_to_string(std::span(*r).subspan(i, std::min<std::size_t>(words_each, r->size() - i))));
  co_return out;
}

asio::awaitable<SharedCtx::Lock> SharedCtx::lock() {
  co_await mutex_.lock();
  co_return Lock(*this, AsyncMutex::Guard(&mutex_));
}

CtxHandle make_ctx_handle(ModbusCtx ctx) {
  auto ex = ctx.client->executor();
  return std::make_shared<SharedCtx>(std::move(ex), std::move(ctx));
}

}  // namespace qz::modbus
