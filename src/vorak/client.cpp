/*
 * Converts baud-rate codes to bits per second, and opens and closes the Modbus line that a
 * client's operations run through. Each open or close failure is wrapped in the phrase the client
 * reports it with.
 */
#include "vorak/client.h"

#include <utility>

#include "utils/log.h"

namespace qz::vorak::client {

std::uint32_t baud_of(Baudrate code) noexcept {
  switch (code) {
    case Baudrate::Baud115200: return 115200;
    case Baudrate::Baud57600: return 57600;
    case Baudrate::Baud19200: return 19200;
    case Baudrate::Baud460800: return 460800;
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to Baudrate,
  // which then opens at 115200.
  return 115200;
}

Result<CtxHandle> open_client(std::string port_name, std::uint32_t baud, std::uint8_t slave) {
  auto ctx = modbus::open_modbus_ctx(std::move(port_name), baud, slave);
  if (!ctx) return Error("Failed to open Modbus context: " + ctx.error().full_text());
  return modbus::make_ctx_handle(std::move(*ctx));
}

asio::awaitable<Result<CtxHandle>> modbus_open(std::string port_name, Baudrate baudrate, std::uint8_t slave) {
  auto ctx = modbus::open_modbus_ctx(std::move(port_name), baud_of(baudrate), slave);
  if (!ctx) {
    const std::string text = ctx.error().full_text();
    QZ_ERROR(kModuleTarget, "Failed to open Modbus: {}", text);
    // The text is logged at error level and returned in the same wording that open_client uses.
    co_return Error("Failed to open Modbus context: " + text);
  }
  co_return modbus::make_ctx_handle(std::move(*ctx));
}

asio::awaitable<Status> modbus_close(CtxHandle ctx) {
  // Taking the lock waits until any operation running on this context finishes, so the line is
  // never closed underneath it.
  auto locked = co_await ctx->lock();
  auto closed = co_await modbus::close_modbus_ctx(locked.ctx());
  if (closed) co_return closed;
  const std::string text = closed.error().full_text();
  QZ_ERROR(kModuleTarget, "Failed to close Modbus: {}", text);
  co_return Error("Failed to close Modbus context: " + text);
}

}  // namespace qz::vorak::client
