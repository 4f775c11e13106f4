// The kit's network transport: one endpoint, one TCP connection to it on request, a read loop that
// republishes every read unchanged as a chunk on a broadcast channel, feeders that hand the chunks
// to private parser copies, and writes of caller-supplied bytes. No framing in either direction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/msg_parser.h"
#include "utils/async_mutex.h"
#include "utils/broadcast.h"
#include "utils/result.h"

namespace qz {

inline constexpr std::size_t TCP_CHANNEL_CAPACITY = 16384;
inline constexpr std::size_t kTcpReadBufferSize = 40960;

using Chunk = std::vector<std::uint8_t>;
using ChunkReceiver = broadcast::Receiver<Chunk>;

// An IP address literal: dotted decimal without leading zeros, or IPv6 text without brackets, zone
// or port. Host names are not looked up.
std::optional<asio::ip::address> parse_ip_literal(const std::string& text);

// Every operation but the tasks runs with the owner's client lock held, on `executor`.
class TcpClient {
 public:
  TcpClient(asio::ip::address address, std::uint16_t port, asio::any_io_executor executor);

  // A subscription to the chunks read from now on. Info "tcp data stream subscribe".
  ChunkReceiver subscribe();
  // Subscribes and starts a detached feeder that owns `parser`.
  void attach_parser(MessageParser parser);
  // Connects unless a connection with a running read loop exists ("Connection already exists.").
  // A connection whose read loop has ended (the peer closed it, a read failed) is replaced.
  asio::awaitable<Status> connect();
  // Writes all of `data` unchanged; "No active connection" before any connect.
  asio::awaitable<Status> send(std::uint32_t msg_id, std::span<const std::uint8_t> data);

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // The connection as the read loop shares it.
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : mutex(std::move(ex)) {}
    AsyncMutex mutex;
    std::optional<asio::ip::tcp::socket> stream;
    bool reading = false;  // the read loop of `stream` runs
  };

 private:
  void enable_listening();

  asio::ip::address address_;
  std::uint16_t port_;
  asio::any_io_executor executor_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<broadcast::Sender<Chunk>> chunks_;
};

}  // namespace qz
