// The hand's Modbus RTU connection and its register requests: slave selection, one time limit per
// attempt, at most three attempts, a Trace record per request and a Warn record per failed attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "modbus/rtu_client.h"
#include "utils/async_mutex.h"
#include "utils/result.h"

namespace qz::modbus {

inline constexpr std::string_view kCtxTarget = "qz_device_sdk::modbus::modbus_ctx";
inline constexpr unsigned kAttempts = 3;
// Writing these makes the hand reset (update mode, reboot): it may never answer them.
inline constexpr std::uint16_t kEnterOtaRegister = 900;
inline constexpr std::uint16_t kRebootRegister = 1009;
// How long a reset write waits for an answer before silence counts as success.
inline constexpr std::chrono::seconds kResetWait{1};

struct ModbusCtx {
  std::string port_name;
  std::shared_ptr<RtuClient> client;
  std::uint8_t slave = 0;  // the slave last given to the client
};

// Opens the port raw at `baud` (8N1, any rate) on the calling thread and binds a client to it,
// served by `ex`. The plain form serves it on BRIDGE_RUNTIME.
Result<ModbusCtx> open_modbus_ctx(asio::any_io_executor ex, std::string port_name, std::uint32_t baud, std::uint8_t slave);
Result<ModbusCtx> open_modbus_ctx(std::string port_name, std::uint32_t baud, std::uint8_t slave);
// Closes the line; later requests on the context fail. Closing a closed context succeeds.
asio::awaitable<Status> close_modbus_ctx(ModbusCtx& ctx);

asio::awaitable<Status> write_register(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t value);
asio::awaitable<Status> write_register_bool(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address, bool flag);
asio::awaitable<Status> write_multiple_registers(ModbusCtx& ctx, std::uint8_t slave, std::uint16_t address,
                                                 std::vector<std::uint16_t> words);
asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_regs(ModbusCtx& ctx, std::uint8_t slave,
                                                                      std::uint16_t address, std::uint16_t count);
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

// The context handle: a FIFO asynchronous mutex that owns one context. Every hand operation holds
// it from its first step to its last, so the requests of two operations never interleave.
class SharedCtx {
 public:
  class Lock {
   public:
    Lock(SharedCtx& owner, AsyncMutex::Guard guard) : owner_(&owner), guard_(std::move(guard)) {}
    ModbusCtx& ctx() const noexcept { return owner_->ctx_; }
    ModbusCtx* operator->() const noexcept { return &owner_->ctx_; }

   private:
    SharedCtx* owner_;
    AsyncMutex::Guard guard_;
  };

  SharedCtx(asio::any_io_executor ex, ModbusCtx ctx) : executor_(ex), mutex_(std::move(ex)), ctx_(std::move(ctx)) {}
  // Waits in line for the context; cancelling the wait leaves the line.
  asio::awaitable<Lock> lock();
  // The worker the line lives on: operations on this context run there.
  const asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  asio::any_io_executor executor_;
  AsyncMutex mutex_;
  ModbusCtx ctx_;
};

using CtxHandle = std::shared_ptr<SharedCtx>;
CtxHandle make_ctx_handle(ModbusCtx ctx);

}  // namespace qz::modbus
