// Cuts a byte stream into checksummed frames of one MsgType. Chunks may split frames anywhere;
// foreign bytes are dropped with a log record and reading resynchronises on the next header
// prefix. What to do with a verified frame's payload is the sink's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/msg_type.h"
#include "proto/parser_error.h"

namespace qz {

inline constexpr std::size_t kBufferMaxSize = 81920;  // BUFFER_MAX_SIZE

struct FrameView {
  std::uint8_t source = 0;
  std::uint8_t destination = 0;
  std::span<const std::uint8_t> payload;  // valid only during the sink call
};

class FrameSink {
 public:
  // A verified frame of a type that has a payload decoder (Uvo or Vorak). An error drops the frame
  // and the reader resynchronises.
  virtual std::optional<ParserError> on_frame(const FrameView& frame) = 0;

 protected:
  ~FrameSink() = default;
};

class FrameReader {
 public:
  explicit FrameReader(MsgType type);
  // A copy holds only the bytes not yet consumed and grows on demand.
  FrameReader(const FrameReader& other);
  FrameReader& operator=(const FrameReader&) = delete;
  FrameReader(FrameReader&&) noexcept = default;
  FrameReader& operator=(FrameReader&&) noexcept = default;

  // Appends the chunk and hands every frame it completes to the sink, in order.
  void receive(std::span<const std::uint8_t> data, FrameSink& sink);

  MsgType msg_type() const noexcept { return type_; }
  const FrameLayout& layout() const noexcept { return layout_; }
  std::span<const std::uint8_t> buffered() const noexcept { return {buf_.data() + head_, buf_.size() - head_}; }
  std::size_t expected_length() const noexcept { return expected_; }

 private:
  enum class Step { Wait, Next };

  Step parse_step(FrameSink& sink);
  Step check_and_dispatch(FrameSink& sink);
  std::uint16_t covered_crc16(std::size_t covered_len);
  std::uint16_t register_at(std::size_t at);
  void compact() noexcept;
  Step resync();
  bool next_frame_follows() const;
  void drain_front(std::size_t n) noexcept;
  std::size_t partial_prefix_len() const noexcept;
  std::size_t size() const noexcept { return buf_.size() - head_; }
  const std::uint8_t* data() const noexcept { return buf_.data() + head_; }

  MsgType type_;
  FrameLayout layout_;
  std::size_t min_header_;  // bytes before the frame length is known
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;      // consumed bytes at the front of buf_, removed on the next append
  std::size_t expected_ = 0;  // length of the frame at the head, 0 while unknown
  std::size_t pad_ = 0;

  // A sender can claim a frame of 64 KiB every few bytes. Once a CRC-16 frame has failed its check,
  // the registers at every 16th byte from its start (marks_[k]: after buf_[marks_from_,
  // marks_from_ + 16k)) give the checksum of each frame that starts before the failed one ends
  // without reading its bytes again (crc16_zeros). Frames that start past it read their bytes.
  std::vector<std::uint16_t> marks_;
  std::size_t marks_from_ = 0;
  std::size_t marks_until_ = 0;  // end of the furthest failed frame's checksummed bytes
};

// The largest chunk a reader of this layout always takes beside the unfinished part of a frame:
// a transport whose reads can be larger hands them over in pieces of this size, so that no valid
// frame meets the buffer bound.
std::size_t fitting_chunk(const FrameLayout& layout) noexcept;

// Index of the first full occurrence of `prefix` in `data`, or data.size().
std::size_t find_prefix(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) noexcept;

}  // namespace qz
