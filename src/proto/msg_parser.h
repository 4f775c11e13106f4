// The streaming parser of one device link: frames of one MsgType in, decoded messages out on a
// broadcast channel that every copy of the parser shares.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>

#include "proto/frame_reader.h"
#include "proto/parsed_message.h"
#include "utils/broadcast.h"
#include "utils/mutex.h"

namespace qz {

inline constexpr std::size_t kChannelSlots = 16384;

// What the channel carries: the parser's device id with one decoded message.
struct DeviceMessage {
  std::string device_id;
  ParsedMessage message;
};

using MessageReceiver = broadcast::Receiver<DeviceMessage>;
// One poll of a subscription: a message (shared, immutable), a lag notice (messages lost), or the
// end.
using StreamItem = broadcast::RecvResult<DeviceMessage>;

// What the kit's message sink keeps for one channel (proto/msg_stream.h); the kit's layer defines it.
struct KitChannel;

// The message-stream task of a parser and its copies (at most one): the receiver it reads, and what
// the kit's sink keeps for the channel, which every later task of the channel takes too.
struct MessageStreamSlot {
  Mutex mutex;
  std::shared_ptr<MessageReceiver> running;  // empty while no task runs
  std::shared_ptr<KitChannel> kit;           // made by the first start
};

class MessageParser : private FrameSink {
 public:
  MessageParser(std::string device_id, MsgType type);
  MessageParser(MessageParser&&) noexcept = default;
  MessageParser& operator=(MessageParser&&) noexcept = default;
  ~MessageParser() = default;

  // Appends the chunk and publishes every message it completes before returning. Never fails:
  // whatever cannot be parsed is logged and dropped. Needs exclusive access.
  void receive_data(std::span<const std::uint8_t> data);

  // A receiver of every message published from now on, by this parser or any copy.
  MessageReceiver subscribe() const { return sender_.subscribe(); }
  // Receivers of the channel that still count: the message-stream task and any other subscriber.
  std::size_t subscribers() const { return sender_.receiver_count(); }

  // A copy with its own buffer (the bytes not yet consumed) that publishes on the same channel.
  MessageParser clone() const { return MessageParser(*this); }

  // Shared by every copy: where the one message-stream task of this channel is found.
  const std::shared_ptr<MessageStreamSlot>& stream_slot() const noexcept { return stream_slot_; }

  const std::string& device_id() const noexcept { return device_id_; }
  MsgType msg_type() const noexcept { return reader_.msg_type(); }
  const FrameReader& reader() const noexcept { return reader_; }

 private:
  MessageParser(const MessageParser&) = default;
  std::optional<ParserError> on_frame(const FrameView& frame) override;

  std::string device_id_;
  FrameReader reader_;
  broadcast::Sender<DeviceMessage> sender_;
  // Decoded messages come back here once every subscriber is done with them. Shared by copies.
  std::shared_ptr<proto::MessagePool> pool_;
  std::shared_ptr<MessageStreamSlot> stream_slot_;
};

}  // namespace qz
