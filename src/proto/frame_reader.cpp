/*
 * Splits a byte stream into frames of one message type's layout: receive appends each chunk to
 * buf_, and parse_step finds the prefix, reads the frame length once into expected_ and pad_, then
 * waits until the whole frame is buffered. check_and_dispatch verifies the trailer CRC and hands
 * the payload to the FrameSink; a bad CRC or a sink error goes to resync, which searches again
 * just past the failed prefix. Consumed bytes only advance head_ until compact erases them on the
 * next chunk. For CRC-16 layouts, marks_ keeps CRC register checkpoints every 16 bytes from
 * marks_from_, so that frames found inside a failed one are checked without rereading all their
 * bytes.
 */
#include "proto/frame_reader.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "utils/crc.h"
#include "utils/log.h"
#include "utils/quoted_bytes.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::proto::msg_parser";

using Bytes = std::span<const std::uint8_t>;

}  // namespace

// Returns the offset of the first occurrence of prefix, or data.size() when there is none, the
// prefix is empty or the data is shorter; memchr jumps to each candidate first byte, and `last`
// keeps the memcmp of the remaining m - 1 bytes inside the data.
std::size_t find_prefix(Bytes data, Bytes prefix) noexcept {
  const std::size_t n = data.size();
  const std::size_t m = prefix.size();
  if (m == 0 || n < m) return n;
  const std::uint8_t* begin = data.data();
  if (std::memcmp(begin, prefix.data(), m) == 0) return 0;  // the usual case: frames back to back
  const std::uint8_t* last = begin + (n - m);  // last possible start
  for (const std::uint8_t* p = begin; p <= last;) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, prefix[0], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) break;
    if (std::memcmp(p + 1, prefix.data() + 1, m - 1) == 0) return static_cast<std::size_t>(p - begin);
    ++p;
  }
  return n;
}

// With L the longest frame this layout can announce, a chunk of kBufferMaxSize - (L - 1) bytes
// still fits beside the L - 1 bytes an unfinished frame can leave buffered.
std::size_t fitting_chunk(const FrameLayout& layout) noexcept {
  // The largest length field reads the same in either byte order; padding only grows with it.
  std::array<std::uint8_t, 16> header{};
  header[layout.length_offset()] = header[layout.length_offset() + 1] = 0xFF;
  return kBufferMaxSize - (frame_size(layout, header).frame_len - 1);
}

// parse_step waits for min_header_ bytes, the larger of header_len + 1 and the end of the length
// field, before it asks frame_size for the length.
FrameReader::FrameReader(MsgType type)
    : type_(type),
      layout_(frame_layout(type)),
      min_header_(std::max<std::size_t>(layout_.header_len + 1u, layout_.length_end())) {
  buf_.reserve(kBufferMaxSize);
}

// Only the unconsumed bytes buf_[head_, end) are copied, with the pending expected_ and pad_; the
// marks are not, so the copy's next CRC-16 check reads its bytes in full.
FrameReader::FrameReader(const FrameReader& o)
    : type_(o.type_),
      layout_(o.layout_),
      min_header_(o.min_header_),
      buf_(o.buf_.begin() + static_cast<std::ptrdiff_t>(o.head_), o.buf_.end()),
      expected_(o.expected_),
      pad_(o.pad_) {}

void FrameReader::receive(Bytes data, FrameSink& sink) {
  if (data.empty()) {
    QZ_ERROR(kTarget, "Data should not be empty");
    return;
  }
  // On overflow the new chunk is dropped along with everything buffered, and the pending length
  // and marks are reset.
  if (size() + data.size() > kBufferMaxSize) {
    QZ_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}", kBufferMaxSize,
             size(), data.size());
    buf_.clear();
    head_ = 0;
    expected_ = 0;
    pad_ = 0;
    marks_.clear();
    return;
  }
  compact();
  buf_.insert(buf_.end(), data.begin(), data.end());

  // Parsing continues only while a step completes a frame and another prefix is already in the
  // buffer; otherwise the bytes wait for the next chunk.
  while (parse_step(sink) == Step::Next) {
    if (!next_frame_follows()) break;
    QZ_TRACE(kTarget, "parsing next message");
  }
}

// Consumed frames leave once per chunk, not once per frame; the marks move with the bytes.
void FrameReader::compact() noexcept {
  if (head_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
  // Marks sit at marks_from_ + 16k; with marks_from_ = 0 and head_ = 20, the marks at 0 and 16 are
  // dropped (gone = 2) and the mark at 32 moves to 12.
  const std::size_t gone = head_ > marks_from_ ? (head_ - marks_from_ + 15) / 16 : 0;  // marks before the head
  if (marks_until_ <= head_ || gone >= marks_.size()) {
    marks_.clear();
  } else {
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(gone));
    marks_from_ = marks_from_ + gone * 16 - head_;
    marks_until_ -= head_;
  }
  head_ = 0;
}

bool FrameReader::next_frame_follows() const {
  return size() >= layout_.prefix_len && find_prefix({data(), size()}, layout_.prefix()) < size();
}

// Once every byte is consumed the buffer and marks are emptied outright instead of waiting for
// compact; expected_ is left to the caller.
void FrameReader::drain_front(std::size_t n) noexcept {
  head_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
    marks_.clear();
  }
}

// Length of the buffer's longest tail that may be the start of a prefix still arriving.
std::size_t FrameReader::partial_prefix_len() const noexcept {
  const std::size_t n = size();
  const Bytes prefix = layout_.prefix();
  // A tail shorter than the prefix that equals its start is kept: with a 4-byte prefix and a
  // buffer ending in its first two bytes, this returns 2.
  std::size_t keep = std::min(n, prefix.size() - 1);
  for (; keep > 0; --keep)
    if (std::memcmp(data() + (n - keep), prefix.data(), keep) == 0) break;
  return keep;
}

FrameReader::Step FrameReader::parse_step(FrameSink& sink) {
  if (size() < min_header_) {
    QZ_TRACE(kTarget, "Buffer length: {}", size());
    return Step::Wait;
  }
  // A nonzero expected_ means this frame's header was read in an earlier call, so the prefix is
  // not searched again.
  if (expected_ != 0) {
    if (expected_ > size()) {
      QZ_TRACE(kTarget, "Expected length: {}, buffer length: {}", expected_, size());
      return Step::Wait;
    }
    return check_and_dispatch(sink);
  }

  const Bytes prefix = layout_.prefix();
  const std::size_t at = find_prefix({data(), size()}, prefix);
  if (at == size()) {
    // Everything before a possible partial prefix at the end is dropped, so a prefix split across
    // chunks is not lost.
    const std::size_t dropped = size() - partial_prefix_len();
    QZ_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {::02x}", quoted({data(), dropped}));
    QZ_WARN(kTarget, "header_prefix: {}", prefix);
    drain_front(dropped);
    return Step::Wait;
  }
  if (at > 0) {
    QZ_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", at, quoted({data(), at}));
    drain_front(at);
  }
  if (size() < min_header_) {  // the rest of the header is still on its way
    QZ_TRACE(kTarget, "Buffer length: {}", size());
    return Step::Wait;
  }

  // expected_ and pad_ persist across receive calls until the frame is dispatched or resync clears
  // them.
  const FrameSize fs = frame_size(layout_, {data(), size()});
  expected_ = fs.frame_len;
  pad_ = fs.pad_len;
  if (expected_ > size()) {
    QZ_TRACE(kTarget, "Expected length: {}, buffer length: {}", expected_, size());
    return Step::Wait;
  }
  return check_and_dispatch(sink);
}

FrameReader::Step FrameReader::check_and_dispatch(FrameSink& sink) {
  const Bytes frame(data(), expected_);
  const std::size_t trailer = layout_.trailer_len();
  const Bytes covered = frame.first(expected_ - trailer);
  const std::uint8_t* t = frame.data() + covered.size();
  if (layout_.header_version == 0) {
    // Version 0 carries a big-endian CRC-32 of everything before the trailer.
    const std::uint32_t received = std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 | std::uint32_t{t[2]} << 8 | t[3];
    const std::uint32_t computed = crc32_words(covered);
    if (received != computed) {
      QZ_ERROR(kTarget, "CRC32 verification failed, expected: {:08x}, calculated: {:08x}", received, computed);
      QZ_ERROR(kTarget, "CRC verification failed");
      return resync();
    }
  } else {
    // Other versions carry a little-endian CRC-16 Modbus; a failure starts a mark run at this
    // frame with the initial register 0xFFFF, and marks_until_ grows to its covered end, so frames
    // resync finds inside it reuse the checkpoints.
    const std::uint16_t received = static_cast<std::uint16_t>(t[0] | t[1] << 8);
    const std::uint16_t computed = covered_crc16(covered.size());
    if (received != computed) {
      if (marks_.empty()) {
        marks_.assign(1, 0xFFFF);
        marks_from_ = head_;
        marks_until_ = 0;
      }
      marks_until_ = std::max(marks_until_, head_ + covered.size());
      QZ_ERROR(kTarget, "CRC16 verification failed, expected: {:04x}, calculated: {:04x}, expected_length: {}, buffer: {::02x}",
               received, computed, expected_, quoted(frame));
      QZ_ERROR(kTarget, "CRC verification failed");
      return resync();
    }
  }
  QZ_TRACE(kTarget, "CRC verification passed, buffer: {::02x}", quoted(frame));

  std::optional<ParserError> error;
  const std::size_t h = layout_.header_len;
  switch (layout_.header_version) {
    case 0:
      if (!layout_.has_modules()) {  // no decoder reads this layout
        error = parser_error::UnknownProtoType{type_};
        break;
      }
      {
        // Version 0 places source at header_len - 3 and destination at header_len - 4, and
        // excludes the padding from the payload; version 2 reads destination at header_len - 2 and
        // has no padding.
        const std::size_t payload_len = expected_ - h - pad_ - trailer;
        const FrameView view{frame[h - 3], frame[h - 4], frame.subspan(h, payload_len)};
        QZ_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", view.source,
                 view.destination, quoted(view.payload), payload_len);
        if (type_ == MsgType::Vorak)
          error = sink.on_frame(view);
        else
          error = parser_error::UnknownProtoType{type_};
      }
      break;
    case 1:
      error = parser_error::UnknownProtoType{type_};
      break;
    case 2: {
      const FrameView view{frame[h - 3], frame[h - 2], frame.subspan(h, expected_ - h - trailer)};
      QZ_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}", view.source, view.destination,
               quoted(view.payload));
      if (type_ == MsgType::Uvo)
        error = sink.on_frame(view);
      else
        error = parser_error::UnknownProtoType{type_};
      break;
    }
    default:
      error = parser_error::UnsupportedHeaderVersion{type_, layout_.header_version};
      break;
  }

  // A sink error resyncs like a CRC failure, skipping only the prefix, not the whole frame.
  if (error) {
    QZ_ERROR(kTarget, "Failed to parse message, error: {}", *error);
    return resync();
  }
  drain_front(expected_);
  expected_ = 0;
  pad_ = 0;
  return Step::Next;
}

// The CRC-16 of the frame at the head's first `covered_len` bytes: from the marks when it starts
// inside a frame that failed, otherwise read, and the marks are dropped.
std::uint16_t FrameReader::covered_crc16(std::size_t covered_len) {
  const std::size_t from = head_;
  const std::size_t to = head_ + covered_len;
  if (!marks_.empty() && from >= marks_from_ && from < marks_until_) {
    // The running register at `to` started from register_at(from) rather than 0xFFFF; CRC
    // registers combine by XOR, so crc16_zeros carries the difference of the two starts across
    // covered_len bytes, which the assert checks against a full computation.
    const auto crc = static_cast<std::uint16_t>(register_at(to) ^ crc16_zeros(register_at(from) ^ 0xFFFF, covered_len));
    assert(crc == crc16_modbus({buf_.data() + from, covered_len}));
    return crc;
  }
  marks_.clear();
  marks_until_ = 0;
  return crc16_modbus({buf_.data() + from, covered_len});
}

// The register after buf_[marks_from_, at), extending the marks as far as `at`.
std::uint16_t FrameReader::register_at(std::size_t at) {
  // Offsets are absolute in buf_; with marks_from_ = 12 and at = 50, k = 2, marks 1 and 2 are
  // added if missing, and the register comes from mark 2 (offset 44) plus six bytes.
  const std::size_t k = (at - marks_from_) / 16;
  while (marks_.size() <= k) {
    const std::size_t block = marks_from_ + 16 * (marks_.size() - 1);
    marks_.push_back(crc16_update(marks_.back(), {buf_.data() + block, 16}));
  }
  const std::size_t mark = marks_from_ + 16 * k;
  return crc16_update(marks_[k], {buf_.data() + mark, at - mark});
}

// Drops the start of the frame that failed and looks for the next prefix after it, so a frame
// that begins inside a corrupted one is still found.
FrameReader::Step FrameReader::resync() {
  // Dropping just the failed prefix keeps find_prefix from matching it again while any frame
  // starting inside the failed one is still found.
  drain_front(std::min<std::size_t>(layout_.prefix_len, size()));
  expected_ = 0;
  pad_ = 0;
  const std::size_t at = find_prefix({data(), size()}, layout_.prefix());
  if (at == size()) {
    drain_front(size() - partial_prefix_len());
    return Step::Wait;
  }
  drain_front(at);
  return Step::Next;
}

}  // namespace qz
