// The hand bootloader's frames: A5, address, data length n, n data bytes (the command byte and its
// arguments, or the answered command byte and its payload), then the 8-bit sum of all bytes before
// it. Numbers are big-endian; sizes and offsets travel in 24 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace qz {

inline constexpr std::uint8_t kDfuMagic = 0xA5;
inline constexpr std::size_t kDfuDataLimit = 64;   // data bytes of one command
inline constexpr std::size_t kDfuChunkSize = 60;   // image bytes of one Transfer Data command
inline constexpr std::uint32_t kDfuMaxImage = 0xFFFFFF;  // sizes and offsets are 24-bit on the wire

enum class DfuCommand : std::uint8_t {
  DeviceInfo = 0xF0,
  StartUpgrade = 0xF1,
  TransferData = 0xF2,
  TransferDone = 0xF3,
  ExitUpgrade = 0xF4,
};

// Why an update is abandoned with Exit Upgrade.
inline constexpr std::uint8_t kExitLoadFailed = 3;
inline constexpr std::uint8_t kExitStartRefused = 4;

// Data longer than kDfuDataLimit is a broken invariant: "DATA length exceeds 64 bytes".
std::vector<std::uint8_t> build_dfu_frame(std::span<const std::uint8_t> data, std::uint8_t address);
std::vector<std::uint8_t> build_device_info_cmd(std::uint8_t address);
// The size's low 24 bits, the password 3B 91, the chunk size 60.
std::vector<std::uint8_t> build_start_upgrade_cmd(std::uint8_t address, std::uint32_t image_size);
// The offset's low 24 bits, then 1 to 60 image bytes.
std::vector<std::uint8_t> build_transfer_data_cmd(std::uint8_t address, std::uint32_t offset,
                                                  std::span<const std::uint8_t> chunk);
std::vector<std::uint8_t> build_transfer_done_cmd(std::uint8_t address, std::uint32_t checksum);
std::vector<std::uint8_t> build_exit_upgrade_cmd(std::uint8_t address, std::uint8_t reason);

// A parsed answer of the hand; `device_id` is the frame's address byte.
struct DeviceInfoReply {
  std::uint8_t device_id;
  std::string firmware_version;  // "1.2.3"
  std::string hardware_version;
};
struct StartUpgradeReply {
  std::uint8_t device_id;
  std::uint8_t status;  // 0 success, 1 password error, other failure
};
struct TransferDataReply {
  std::uint8_t device_id;
  std::uint32_t next_offset;
};
struct TransferDoneReply {
  std::uint8_t device_id;
  std::uint8_t status;
};
struct ExitUpgradeReply {
  std::uint8_t device_id;
  std::uint8_t status;
};
using DfuResponse = std::variant<DeviceInfoReply, StartUpgradeReply, TransferDataReply, TransferDoneReply, ExitUpgradeReply>;

// Exactly one whole frame: "Response too short", "Invalid frame header", "Length mismatch",
// "Checksum mismatch", "No data in response", "Unknown command type", or "Invalid ... response"
// when the payload is shorter than the command needs.
Result<DfuResponse> parse_dfu_response(std::span<const std::uint8_t> frame);

// Cuts the hand's byte stream into frames: chunks may split a frame anywhere or hold several.
// Bytes that cannot start a frame whose checksum holds are dropped; a frame whose checksum fails is
// taken for noise and reading resumes at its next byte. An incomplete frame at the head gives way to
// a complete, checksummed one further on (the head was noise that merely looked like a header).
class DfuFrameAssembler {
 public:
  void feed(std::span<const std::uint8_t> data);
  // The next whole frame, or nothing until more bytes arrive.
  std::optional<std::vector<std::uint8_t>> next();
  // Noise dropped since the last call.
  std::vector<std::uint8_t> take_dropped();
  std::size_t buffered() const noexcept { return buf_.size(); }

 private:
  enum class Candidate { Incomplete, Valid, Invalid };
  Candidate candidate_at(std::size_t pos) const noexcept;
  void drop_front(std::size_t n);

  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> dropped_;
};

}  // namespace qz
