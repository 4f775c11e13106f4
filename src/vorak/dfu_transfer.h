// The two firmware-transfer protocols of the hand as sans-I/O cores: bytes from the line go in,
// the steps to take come out (frames to write, pauses, state and progress reports). A core touches
// no port, clock or callback, so each is tested byte for byte; one driver (device_ota) runs either
// on a serial port.
//
// A transfer ends once it has reported Completed or Aborted: the driver then closes the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "generated/vorak_proto.pb.h"
#include "proto/msg_parser.h"
#include "proto/vorak/dfu_cmd_builder.h"
#include "proto/vorak/enums.h"

namespace qz::vorak {

inline constexpr std::string_view kDfuTarget = "qz_device_sdk::vorak::device_ota";
inline constexpr std::chrono::milliseconds kOtaPause{200};
inline constexpr std::size_t kOtaChunkSize = 499;

struct WriteBytes {
  std::vector<std::uint8_t> bytes;
};
struct ReportState {
  DfuState state;
};
struct ReportProgress {
  float fraction;
};
struct Pause {
  std::chrono::milliseconds duration;
};
using DfuAction = std::variant<WriteBytes, ReportState, ReportProgress, Pause>;
using DfuActions = std::vector<DfuAction>;

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// What both protocols share: the transfer's state (it starts in Starting, which the procedure
// reported) and its end.
class TransferCore {
 public:
  DfuState state() const noexcept { return state_; }
  bool finished() const noexcept { return finished_; }
  // Well-formed answers taken so far: each one shows the hand is alive.
  std::uint64_t answers() const noexcept { return answers_; }

  // The hand said nothing for `limit` while an answer was owed.
  DfuActions silence(std::chrono::milliseconds limit);
  // The line failed or ended; `why` is the system's text.
  DfuActions line_lost(std::string_view why);

 protected:
  void set_state(DfuActions& out, DfuState state);
  void finish(DfuActions& out, DfuState state);
  void answered() noexcept { ++answers_; }

 private:
  DfuState state_ = DfuState::Starting;
  bool finished_ = false;
  std::uint64_t answers_ = 0;
};

// The bootloader protocol (0xA5 frames): Device Info, Start Upgrade, Transfer Data at the offsets
// the hand asks for, Transfer Done with the image's CRC-32; Exit Upgrade abandons.
class DfuFrameTransfer : public TransferCore {
 public:
  // The image is at most kDfuMaxImage bytes (its size travels in 24 bits).
  DfuFrameTransfer(std::uint8_t slave, ImageBytes image);

  // The command that opens the dialogue.
  std::vector<std::uint8_t> first_command() const { return build_device_info_cmd(slave_); }
  DfuActions receive(std::span<const std::uint8_t> bytes);

 private:
  void handle(DfuActions& out, const DfuResponse& response);
  void send_chunk(DfuActions& out, std::uint32_t offset, bool report_progress);

  std::uint8_t slave_;
  ImageBytes image_;
  DfuFrameAssembler frames_;
};

// The image of the protobuf exchange and the facts its file trailer gives about it.
struct OtaImage {
  ImageBytes bytes;  // exactly image_size bytes
  std::uint32_t image_size = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t ota_version = 0;
};

// The protobuf exchange in ZwMT frames to the motor board: enter update mode, firmware information,
// then firmware data at the offsets the board asks for, until it reports the firmware updated.
class OtaExchange : public TransferCore {
 public:
  explicit OtaExchange(OtaImage image);

  // The enter-update-mode request that opens the dialogue.
  static std::vector<std::uint8_t> first_command();
  DfuActions receive(std::span<const std::uint8_t> bytes);

 private:
  void handle(DfuActions& out, const vorak_proto::MtrOtaResp& resp);
  void send_chunk(DfuActions& out, std::uint32_t offset, bool pause, bool info_record);

  OtaImage image_;
  MessageParser parser_;
  MessageReceiver received_;
};

}  // namespace qz::vorak
