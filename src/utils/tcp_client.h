// The kit's network transport: one endpoint, one TCP connection to it on request, a read loop that
// republishes every read unchanged as a chunk on a broadcast channel, one feeder that hands the
// chunks to the byte sink it is given (the framing above: a parser copy), and a writer that writes
// caller-supplied bytes in the order given. No framing in either direction. Reading never waits for
// writing: a peer that stops reading stalls the sends, not the chunks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "utils/async_mutex.h"
#include "utils/broadcast.h"
#include "utils/byte_sink.h"
#include "utils/result.h"

namespace qz {

inline constexpr std::size_t TCP_CHANNEL_CAPACITY = 16384;
inline constexpr std::size_t kTcpReadBufferSize = 40960;

using Chunk = std::vector<std::uint8_t>;
using ChunkReceiver = broadcast::Receiver<Chunk>;

// An IP address literal: dotted decimal without leading zeros, or IPv6 text without brackets, zone
// or port. Host names are not looked up.
std::optional<asio::ip::address> parse_ip_literal(const std::string& text);

// Every operation but the tasks runs with the owner's client lock held, on `executor`, where the
// tasks run too.
class TcpClient {
 public:
  TcpClient(asio::ip::address address, std::uint16_t port, asio::any_io_executor executor);

  // A subscription to the chunks read from now on. Info "tcp data stream subscribe".
  ChunkReceiver subscribe();
  // Starts the client's feeder, detached, owning `sink`, which is finished when the feeder ends. A
  // client has one feeder: one still feeding a live connection (or waiting for one) is replaced,
  // the new one going on from the first chunk the old one had not fed and with the part of a frame
  // the old sink held, so no chunk is fed twice and no frame is cut. A feeder ends once it has fed
  // what its connection's read loop read before ending (the peer closed, a read failed), when
  // replaced, or when the client and its read loop are gone.
  void attach_sink(std::unique_ptr<ByteSink> sink);
  // Connects unless a connection with a running read loop exists ("Connection already exists.").
  // A connection whose read loop has ended (the peer closed it, a read failed) is replaced. The
  // feeder attached before it reads the connection made or found here.
  asio::awaitable<Status> connect();
  // Writes all of `data` unchanged, after the sends before it; "No active connection" before any
  // connect. The connection's writer does the writing: a send given up while it waits (its
  // awaitable cancelled) takes its bytes back if none of them went out, and otherwise leaves them
  // to be written whole, so the peer never sees part of one write followed by another.
  asio::awaitable<Status> send(std::uint32_t msg_id, std::vector<std::uint8_t> data);

  const asio::any_io_executor& executor() const noexcept { return executor_; }
  // Subscriptions to the chunks: the feeders that still count, and any other subscriber.
  std::size_t chunk_subscribers() const { return chunks_->receiver_count(); }

  struct Feeder;
  struct Outgoing;
  // One connection: its socket, read by its read loop, and what its writer has still to write.
  struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::deque<std::shared_ptr<Outgoing>> queue;  // oldest first
    bool writing = false;                         // the writer runs
  };
  // The connection and the feeder as the tasks share them.
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : mutex(std::move(ex)) {}
    AsyncMutex mutex;                    // connects, and sends while they queue
    std::shared_ptr<Connection> stream;  // the latest connection
    bool reading = false;                // the read loop of `stream` runs
    std::uint64_t connection = 0;        // connections made so far: the number of `stream`'s
    std::shared_ptr<Feeder> feeder;      // the latest feeder, while it runs
  };

 private:
  void enable_listening(std::uint64_t connection);

  asio::ip::address address_;
  std::uint16_t port_;
  asio::any_io_executor executor_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<broadcast::Sender<Chunk>> chunks_;
};

}  // namespace qz
