// PyTcpClient and PyTcpStream of the root module.
#pragma once

#include <memory>

#include "python/binder/class.h"
#include "utils/async_mutex.h"
#include "utils/tcp_client.h"

namespace qz::py {

// The client behind its lock: every start and send holds it for its whole length. Running
// operations hold references of their own, so they finish even when the Python object goes.
struct TcpClientCell {
  TcpClientCell(asio::ip::address address, std::uint16_t port, asio::any_io_executor ex)
      : lock(ex), client(std::move(address), port, ex) {}
  AsyncMutex lock;
  TcpClient client;
};

struct PyTcpClient {
  std::shared_ptr<TcpClientCell> cell;
};

// One subscription to a client's chunks, read by one awaiting caller at a time.
struct ChunkSubscription {
  ChunkSubscription(asio::any_io_executor ex, ChunkReceiver r) : mutex(std::move(ex)), receiver(std::move(r)) {}
  AsyncMutex mutex;
  ChunkReceiver receiver;
};

struct PyTcpStream {
  std::shared_ptr<ChunkSubscription> subscription;
};

QZ_DECLARE_PROCESS_BOUND_PY_CLASS(PyTcpClient);
QZ_DECLARE_PROCESS_BOUND_PY_CLASS(PyTcpStream);

}  // namespace qz::py
