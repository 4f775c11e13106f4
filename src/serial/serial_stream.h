// Serial streams of framed-message devices: a port opened for asynchronous use, a reader task that
// hands every received byte, in arrival order, to a MessageParser, and writes of ready-made frames.
// Nothing is framed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "proto/msg_parser.h"
#include "proto/msg_stream.h"
#include "utils/async_mutex.h"
#include "utils/result.h"

namespace qz::serial {

// One open of a port. The reader and the writer share it; the descriptor closes when both are done
// with it. Used only on the executor it was opened on.
struct SerialLine {
  explicit SerialLine(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
  asio::posix::stream_descriptor descriptor;
  std::atomic<bool> stopped{false};  // a later start took the port over: the reader ends quietly
  bool reader_done = false;          // the reader has ended
  std::vector<std::uint8_t> unparsed;  // what its parser held of a frame cut by the stop
};

// What the latest successful start left for writing, behind the lock that orders whole writes.
struct PortSlot {
  explicit PortSlot(asio::any_io_executor ex) : mutex(std::move(ex)) {}
  AsyncMutex mutex;
  std::shared_ptr<SerialLine> line;  // empty until a start succeeds
};

// The serial connection state of one Python object (PySerialStream, the kit's device). It opens
// nothing by itself; every operation works on copies of the name and rate and on the shared slot,
// on the one worker that serves this port. The message stream of its data runs on that worker too,
// and hands what is for Python to its lane (proto/msg_stream.h), so that a slow callback never keeps
// the port from being read.
class SerialPortHandle {
 public:
  // Served by `ex`, or by a worker of BRIDGE_RUNTIME when empty.
  SerialPortHandle(std::string port_name, std::uint32_t baudrate, asio::any_io_executor ex = {});

  // Opens the port raw at the exact rate, 8N1, no flow control, DTR raised (rate 0: left alone),
  // exclusive access given up again; registers it on `ex`. Info "Connected to port: {}".
  static Result<std::shared_ptr<SerialLine>> open(const asio::any_io_executor& ex, const std::string& port_name,
                                                  std::uint32_t baudrate);

  const std::string& port_name() const noexcept { return port_name_; }
  std::uint32_t baudrate() const noexcept { return baudrate_; }
  const std::shared_ptr<PortSlot>& slot() const noexcept { return slot_; }
  const asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  std::string port_name_;
  std::uint32_t baudrate_;
  asio::any_io_executor executor_;
  std::shared_ptr<PortSlot> slot_;
};

// Opens the port, starts the parser's message stream before a byte is read, makes the port the
// slot's line and starts the detached reader feeding `parser`. The reader of an earlier start is
// stopped first, so one port never has two readers splitting its bytes; what it had read goes on
// to the new reader, so no frame is cut by the switch, and the parser keeps one message-stream
// task. Fails with "Failed to open serial port: " and the open error's text; nothing is started or
// changed then. Runs on the handle's executor, which its readers share.
asio::awaitable<Status> serial_start_data_stream_body(std::string port_name, std::uint32_t baudrate,
                                                      std::shared_ptr<PortSlot> slot, MessageParser parser);

// Opens the port as SerialPortHandle::open does for a caller that reads the line itself (the hand's
// firmware update): the slot holds the line, its lock orders whole writes.
Result<std::shared_ptr<PortSlot>> open_serial_stream(const asio::any_io_executor& ex, const std::string& port_name,
                                                     std::uint32_t baudrate);

// Reads until end of stream, a read error or a stop, feeding each read to the parser; then lets the
// message stream finish with what was read.
asio::awaitable<void> listen_serial_stream(std::shared_ptr<SerialLine> line, MessageParser parser,
                                           MessageStreamRun stream);

// Writes every byte through the slot's line, whole writes one after another. Before any start it
// writes nothing; a write error is logged and goes no further.
asio::awaitable<void> serial_write_body(std::shared_ptr<PortSlot> slot, std::vector<std::uint8_t> data);

}  // namespace qz::serial
