/*
 * Builds the hand bootloader's command frames, parses its single answer frames and cuts its byte
 * stream back into frames. Every command goes through build_dfu_frame, which adds the header,
 * length and 8-bit sum. parse_dfu_response checks one complete frame and decodes it by the
 * answered command byte. DfuFrameAssembler collects fed bytes in buf_. next hands out checksummed
 * frames and moves noise into dropped_ until take_dropped collects it.
 */
#include "proto/vorak/dfu_cmd_builder.h"

#include <utility>

#include <fmt/format.h>

#include "utils/panic.h"

namespace qz {
namespace {

// These are the two bytes Start Upgrade carries after the image size.
constexpr std::uint8_t kPassword[] = {0x3B, 0x91};

// The sum wraps modulo 256. For example, A5 + 01 + 01 + F0 = 0x197, which keeps 0x97.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t s = 0;
  for (std::uint8_t b : bytes) s = static_cast<std::uint8_t>(s + b);
  return s;
}

// The value is written big-endian, and bits above 23 are lost. So 0x012345 gives 01 23 45, and
// 0x1000000 gives 00 00 00.
void put_u24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must guarantee three readable bytes at p.
std::uint32_t get_u24(const std::uint8_t* p) noexcept {
  return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

// Three bytes print as decimal parts, so 01 02 0A gives "1.2.10".
std::string version_text(const std::uint8_t* p) { return fmt::format("{}.{}.{}", p[0], p[1], p[2]); }

}  // namespace

// Because of the 64-byte limit, the length always fits in its single byte. The frame is always the
// data length plus 4.
std::vector<std::uint8_t> build_dfu_frame(std::span<const std::uint8_t> data, std::uint8_t address) {
  if (data.size() > kDfuDataLimit) panic("DATA length exceeds 64 bytes");
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 4);
  out.push_back(kDfuMagic);
  out.push_back(address);
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // The sum covers the magic, address, length and data, and is appended last. A Device Info
  // command to address 1 is therefore A5 01 01 F0 97.
  out.push_back(sum8(out));
  return out;
}

std::vector<std::uint8_t> build_device_info_cmd(std::uint8_t address) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(DfuCommand::DeviceInfo)};
  return build_dfu_frame(data, address);
}

// The data is 7 bytes: the command, the 24-bit size, the 2 password bytes and the chunk size.
std::vector<std::uint8_t> build_start_upgrade_cmd(std::uint8_t address, std::uint32_t image_size) {
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(DfuCommand::StartUpgrade)};
  put_u24(data, image_size);
  data.insert(data.end(), std::begin(kPassword), std::end(kPassword));
  data.push_back(static_cast<std::uint8_t>(kDfuChunkSize));
  return build_dfu_frame(data, address);
}

// The data is the command byte, the 3-byte offset, then the chunk. A 60-byte chunk reaches exactly
// 64 bytes, while 61 or more panics in build_dfu_frame.
std::vector<std::uint8_t> build_transfer_data_cmd(std::uint8_t address, std::uint32_t offset,
                                                  std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(DfuCommand::TransferData)};
  data.reserve(4 + chunk.size());
  put_u24(data, offset);
  data.insert(data.end(), chunk.begin(), chunk.end());
  return build_dfu_frame(data, address);
}

std::vector<std::uint8_t> build_transfer_done_cmd(std::uint8_t address, std::uint32_t checksum) {
  // The checksum is sent as all 32 bits big-endian, unlike the 24-bit sizes and offsets.
  const std::uint8_t data[] = {static_cast<std::uint8_t>(DfuCommand::TransferDone), static_cast<std::uint8_t>(checksum >> 24),
                               static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 8),
                               static_cast<std::uint8_t>(checksum)};
  return build_dfu_frame(data, address);
}

std::vector<std::uint8_t> build_exit_upgrade_cmd(std::uint8_t address, std::uint8_t reason) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(DfuCommand::ExitUpgrade), reason};
  return build_dfu_frame(data, address);
}

// The checks run in a fixed order, so each step can rely on the ones before it. The size must
// equal n + 4 exactly, which means trailing bytes after the sum also give "Length mismatch".
Result<DfuResponse> parse_dfu_response(std::span<const std::uint8_t> f) {
  if (f.size() < 4) return Error("Response too short");
  if (f[0] != kDfuMagic) return Error("Invalid frame header");
  const std::size_t n = f[2];
  if (n + 4 != f.size()) return Error("Length mismatch");
  // The last byte must equal the sum of the 3 header bytes and the n data bytes.
  if (sum8(f.first(3 + n)) != f[3 + n]) return Error("Checksum mismatch");
  // With n of zero there is no command byte at f[3] to dispatch on.
  if (n == 0) return Error("No data in response");
  const std::uint8_t id = f[1];
  const std::uint8_t* payload = f.data() + 4;
  // The payload follows the command byte. Bytes beyond what a command needs are ignored.
  const std::size_t have = n - 1;
  switch (f[3]) {
    case 0xF0:
      if (have < 6) return Error("Invalid device info response");
      return DfuResponse(DeviceInfoReply{id, version_text(payload), version_text(payload + 3)});
    case 0xF1:
      if (have < 1) return Error("Invalid start upgrade response");
      return DfuResponse(StartUpgradeReply{id, payload[0]});
    case 0xF2:
      if (have < 3) return Error("Invalid transfer data response");
      // For example, A5 02 04 F2 00 00 3C D9 has n = 4 and a sum of 0x1D9, which keeps D9. It
      // parses as TransferDataReply{2, 60}.
      return DfuResponse(TransferDataReply{id, get_u24(payload)});
    case 0xF3:
      if (have < 1) return Error("Invalid transfer done response");
      return DfuResponse(TransferDoneReply{id, payload[0]});
    case 0xF4:
      if (have < 1) return Error("Invalid exit upgrade response");
      return DfuResponse(ExitUpgradeReply{id, payload[0]});
    default:
      return Error("Unknown command type");
  }
}

void DfuFrameAssembler::feed(std::span<const std::uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }

// pos must not exceed buf_.size(). The magic byte is not checked here, because callers only test
// positions that hold kDfuMagic. Three bytes are needed before the length byte can be read.
DfuFrameAssembler::Candidate DfuFrameAssembler::candidate_at(std::size_t pos) const noexcept {
  if (buf_.size() - pos < 3) return Candidate::Incomplete;
  const std::size_t len = std::size_t(buf_[pos + 2]) + 4;
  if (buf_.size() - pos < len) return Candidate::Incomplete;
  const std::span<const std::uint8_t> frame(buf_.data() + pos, len);
  return sum8(frame.first(len - 1)) == frame[len - 1] ? Candidate::Valid : Candidate::Invalid;
}

// Discarded bytes go to dropped_ in stream order, so take_dropped can report them.
void DfuFrameAssembler::drop_front(std::size_t n) {
  dropped_.insert(dropped_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::vector<std::uint8_t>> DfuFrameAssembler::next() {
  for (;;) {
    std::size_t start = 0;
    while (start < buf_.size() && buf_[start] != kDfuMagic) ++start;
    // Everything before the first magic byte is noise.
    if (start > 0) drop_front(start);
    if (buf_.empty()) return std::nullopt;
    switch (candidate_at(0)) {
      case Candidate::Valid: {
        const std::size_t len = std::size_t(buf_[2]) + 4;
        // A returned frame leaves buf_ without passing through dropped_.
        std::vector<std::uint8_t> frame(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
        return frame;
      }
      case Candidate::Invalid:
        // Only the magic byte is discarded, so a real frame that starts inside the rejected one
        // can still be found on the next pass.
        drop_front(1);
        continue;
      case Candidate::Incomplete: {
        // The head is bounded by the longest frame, so this scan stays short.
        std::size_t later = 1;
        while (later < buf_.size() && !(buf_[later] == kDfuMagic && candidate_at(later) == Candidate::Valid)) ++later;
        // When no later position holds a complete, checksummed frame, the head is kept. It may
        // still complete as more bytes are fed.
        if (later == buf_.size()) return std::nullopt;
        // For example, if the head claims 16 data bytes but a valid frame starts at index 5, bytes
        // 0 to 4 are dropped and that frame is returned on the next pass.
        drop_front(later);
        continue;
      }
    }
  }
}

// dropped_ is left empty, so each dropped byte is reported once.
std::vector<std::uint8_t> DfuFrameAssembler::take_dropped() { return std::exchange(dropped_, {}); }

}  // namespace qz
