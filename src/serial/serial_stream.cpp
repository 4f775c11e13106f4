#include "serial/serial_stream.h"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "serial/raw_port.h"
#include "serial/serialport.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace qz::serial {
namespace {

constexpr const char* kWriteTarget = "qz_device_sdk::python::py_serial";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 4096;  // a tty hands out at most 4096 bytes per read
constexpr int kStopTurns = 100;  // turns of the executor a replaced reader gets to end

}  // namespace

SerialPortHandle::SerialPortHandle(std::string port_name, std::uint32_t baudrate, asio::any_io_executor ex)
    : port_name_(std::move(port_name)),
      baudrate_(baudrate),
      executor_(ex ? ex : bridge_runtime().executor()),
      slot_(std::make_shared<PortSlot>(executor_)) {}

Result<std::shared_ptr<SerialLine>> SerialPortHandle::open(const asio::any_io_executor& ex,
                                                           const std::string& port_name, std::uint32_t baudrate) {
  auto fd = open_stream_port(port_name, baudrate);
  if (!fd) return std::move(fd).error();
  asio::error_code ec;
  asio::posix::stream_descriptor descriptor(ex);
  descriptor.assign(fd->get(), ec);
  if (ec) return Error(ec.message());
  fd->release();
  QZ_INFO(kSerialTarget, "Connected to port: {}", port_name);
  return std::make_shared<SerialLine>(std::move(descriptor));
}

Result<std::shared_ptr<PortSlot>> open_serial_stream(const asio::any_io_executor& ex, const std::string& port_name,
                                                     std::uint32_t baudrate) {
  auto line = SerialPortHandle::open(ex, port_name, baudrate);
  if (!line) return std::move(line).error();
  auto slot = std::make_shared<PortSlot>(ex);
  slot->line = std::move(*line);
  return slot;
}

asio::awaitable<Status> serial_start_data_stream_body(std::string port_name, std::uint32_t baudrate,
                                                      std::shared_ptr<PortSlot> slot, MessageParser parser) {
  const auto ex = co_await asio::this_coro::executor;
  auto line = SerialPortHandle::open(ex, port_name, baudrate);
  if (!line) co_return Error("Failed to open serial port: " + line.error().message);
  // Subscribed (or taken over from the earlier start) before the first byte is read.
  MessageStreamRun stream = start_message_stream_task(parser, ex);
  std::shared_ptr<SerialLine> old;
  {
    AsyncMutex::Guard guard = co_await slot->mutex.scoped_lock();
    old = std::exchange(slot->line, *line);
  }
  if (old) {
    // The old reader would otherwise go on reading the same device, taking bytes meant for the new
    // one. Closing its descriptor ends its pending read; it runs here, so it ends within a few
    // turns, having passed on what it read. Bytes not read yet wait in the device for the new one.
    old->stopped = true;
    asio::error_code ignored;
    old->descriptor.close(ignored);
    for (int turn = 0; turn < kStopTurns && !old->reader_done; ++turn) co_await asio::post(ex, asio::use_awaitable);
    if (!old->unparsed.empty()) parser.receive_data(old->unparsed);
  }
  asio::co_spawn(ex, listen_serial_stream(std::move(*line), std::move(parser), std::move(stream)), asio::detached);
  co_return Status{};
}

asio::awaitable<void> listen_serial_stream(std::shared_ptr<SerialLine> line, MessageParser parser,
                                           MessageStreamRun stream) {
  std::array<std::uint8_t, kReadSize> buf;
  bool ended = false;  // by end of stream or a stop, not by an error
  for (;;) {
    auto [ec, n] = co_await line->descriptor.async_read_some(asio::buffer(buf), kTuple);
    if (line->stopped) {
      // What this read took from the device still comes first; a frame it leaves cut goes to the
      // next reader.
      if (!ec && n > 0) parser.receive_data(std::span(buf.data(), n));
      const auto rest = parser.reader().buffered();
      line->unparsed.assign(rest.begin(), rest.end());
      ended = true;
      break;
    }
    if (!ec && n > 0) {
      parser.receive_data(std::span(buf.data(), n));
      continue;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      QZ_WARN(kSerialTarget, "serial_read EOF, end of stream");
      ended = true;
      break;
    }
    QZ_ERROR(kSerialTarget, "failed to read from serial port: {}", ec.message());
    break;
  }
  line->reader_done = true;
  stream.finish();
  if (ended) QZ_INFO(kSerialTarget, "listen_serial_stream, end of loop");
}

asio::awaitable<void> serial_write_body(std::shared_ptr<PortSlot> slot, std::vector<std::uint8_t> data) {
  AsyncMutex::Guard guard = co_await slot->mutex.scoped_lock();
  if (!slot->line || data.empty()) co_return;
  auto [ec, n] = co_await asio::async_write(slot->line->descriptor, asio::buffer(data), kTuple);
  if (ec) QZ_ERROR(kWriteTarget, "Failed to write to serial port: {}", ec.message());
}

}  // namespace qz::serial
