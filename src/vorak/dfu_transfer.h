// The two firmware-transfer protocols of the hand as sans-I/O cores: bytes from the line go in,
// the steps to take come out (frames to write, pauses, state and progress reports). A core touches
// no port, clock or callback, so each is tested byte for byte; one driver (device_ota) runs either
// on a serial port.
//
// A transfer ends once it has reported Completed or Aborted: the driver then closes the port. A
// hand that goes round in circles is stopped the way bootloader hosts stop one: a resend of data
// the hand has already answered for is fine a few times in a row, not without end; so is a
// bootloader restart or a refused start; and no transfer sends more than a few times its image
// (kDfuMaxResends, kDfuMaxRestarts, kDfuMaxExits, kDfuMaxSentImages). Nor does a transfer run
// longer than the time its image allows (time_allowance), however the hand paces its answers. A
// hand past one of them ends the transfer Aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "generated/vorak_proto.pb.h"
#include "proto/msg_parser.h"
#include "proto/vorak/dfu_cmd_builder.h"
#include "proto/vorak/enums.h"
#include "utils/result.h"

namespace qz::vorak {

inline constexpr std::string_view kDfuTarget = "qz_device_sdk::vorak::device_ota";
inline constexpr std::chrono::milliseconds kOtaPause{200};
// What the OTA exchange pauses in all when the hand asks for each chunk once: before the firmware
// information and before the first chunk.
inline constexpr std::chrono::milliseconds kOtaPauses = 2 * kOtaPause;
inline constexpr std::size_t kOtaChunkSize = 499;
// The OTA exchange's sizes and offsets are 32-bit on the wire.
inline constexpr std::uint64_t kOtaMaxImage = 0xFFFFFFFF;

// Requests in a row for data the hand has already answered for (a chunk it was sent, then asked for
// again, or asked for by a restart of the same offsets): a board that resends a chunk now and then
// stays far below, one that asks for the same chunk for ever is stopped at the sixth repeat.
inline constexpr unsigned kDfuMaxResends = 5;
// Bootloader restarts (a Device Info answer after the first): a hand that restarts once or twice
// while its flash settles still completes.
inline constexpr unsigned kDfuMaxRestarts = 3;
// Image bytes sent in all, in image sizes: room for every chunk resent more than once.
inline constexpr unsigned kDfuMaxSentImages = 4;
// Exit Upgrades sent for refused starts: a bootloader that answers them with its refusal again is
// given up on at the next refusal.
inline constexpr unsigned kDfuMaxExits = 3;
// The time a whole transfer may take, fixed at its start from its image: room for the hand to
// prepare (erase its flash) and for each chunk, well beyond a slow hand's (seconds of erasing, then
// about 100 ms a chunk), and the pauses the exchange itself makes. A chunk's share covers its time
// on the line and the hand's answer. A hand that paces its answers just inside the silence limit
// cannot stretch it.
inline constexpr std::chrono::milliseconds kDfuPrepareAllowance{60'000};
inline constexpr std::chrono::milliseconds kDfuChunkAllowance{300};

// The time allowed for a transfer of an image of `image_size` bytes in chunks of `chunk_size`,
// whose exchange pauses `pauses` in all: kDfuPrepareAllowance + pauses, and kDfuChunkAllowance for
// each chunk.
constexpr std::chrono::milliseconds dfu_time_allowance(std::uint64_t image_size, std::size_t chunk_size,
                                                       std::chrono::milliseconds pauses) noexcept {
  return kDfuPrepareAllowance + pauses +
         kDfuChunkAllowance * static_cast<std::int64_t>((image_size + chunk_size - 1) / chunk_size);
}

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
// reported), its end, and the bounds on a hand that goes round in circles.
class TransferCore {
 public:
  DfuState state() const noexcept { return state_; }
  // How long the transfer may run from its first command (dfu_time_allowance of its image).
  std::chrono::milliseconds time_allowance() const noexcept { return allowance_; }
  bool finished() const noexcept { return finished_; }
  // Answers that show the hand is still taking part; each pushes the silence limit back. An answer
  // the transfer acts on counts, and so does the first of a run it ignores (a status it only logs),
  // but not the rest of that run: a hand that keeps talking without asking for anything is still
  // stopped by the limit.
  std::uint64_t answers() const noexcept { return answers_; }

  // The hand said nothing for `limit` while an answer was owed.
  DfuActions silence(std::chrono::milliseconds limit);
  // The line failed or ended; `why` is the system's text.
  DfuActions line_lost(std::string_view why);
  // A write did not go out within `limit`: the hand takes no more bytes.
  DfuActions write_stuck(std::chrono::milliseconds limit);
  // The time allowance has run out.
  DfuActions out_of_time();

 protected:
  TransferCore(std::uint64_t image_size, std::size_t chunk_size, std::chrono::milliseconds pauses);

  // Takes the answers `self.next_answer()` yields and gives each to `self.handle(out, answer)`,
  // until none is left or the transfer has ended.
  template <class Self>
  DfuActions take_answers(Self& self);

  void set_state(DfuActions& out, DfuState state);
  void finish(DfuActions& out, DfuState state);
  // A well-formed answer was taken; `acted`: it made the transfer write or report something.
  void answered(bool acted) noexcept;
  // Ends the transfer Aborted with the Error record "DFU aborted: " + why.
  void abort(DfuActions& out, std::string_view why);

  // The hand asks for the image from `offset` on (the bootloader's end of the image: the size);
  // the request also answers for what was sent before it. False once the transfer is aborted.
  bool asked_for(DfuActions& out, std::uint64_t offset);
  // `image_bytes` of an image of `image_size` go out, covering the image up to `end` (past the
  // image's end for the bootloader's Transfer Done). False once the transfer is aborted.
  bool sending(DfuActions& out, std::uint64_t end, std::uint64_t image_bytes, std::uint64_t image_size);
  // The bootloader started the update over: nothing sent so far counts as answered for. False once
  // the transfer is aborted.
  bool restarted(DfuActions& out);

 private:
  DfuState state_ = DfuState::Starting;
  bool finished_ = false;
  std::uint64_t image_size_;
  std::chrono::milliseconds allowance_;
  std::uint64_t answers_ = 0;
  bool idle_ = false;  // the last answer taken was ignored
  std::uint64_t sent_end_ = 0;      // the end of what was sent last
  std::uint64_t answered_end_ = 0;  // the furthest end the hand has answered for
  unsigned resends_ = 0;            // requests in a row below answered_end_
  unsigned restarts_ = 0;
  std::uint64_t sent_bytes_ = 0;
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
  friend class TransferCore;
  std::optional<DfuResponse> next_answer();
  void handle(DfuActions& out, const DfuResponse& response);
  void send_chunk(DfuActions& out, std::uint32_t offset, bool report_progress);

  std::uint8_t slave_;
  ImageBytes image_;
  DfuFrameAssembler frames_;
  unsigned infos_ = 0;  // Device Info answers taken
  unsigned refusals_ = 0;  // Start Upgrade refusals taken
};

// Reads `out.size()` bytes of an image at `offset`, all of them, or fails with the system's text.
using ReadImage = std::function<Status(std::uint64_t offset, std::span<std::uint8_t> out)>;
// Whether the image is still the one the transfer began with, as far as what was read of it shows;
// fails with the text of the transfer's end when it is not.
using ImageUnchanged = std::function<Status()>;

// The image of the OTA exchange and the facts its file trailer gives about it. The image is
// read chunk by chunk at the offsets the board asks for, and each chunk goes out only once
// `unchanged` (when given) has been asked after its read.
struct OtaImage {
  ReadImage read;  // serves at least image_size bytes
  std::uint32_t image_size = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t ota_version = 0;
  ImageUnchanged unchanged;
};

// The OTA exchange in ZwMT frames to the motor board: enter update mode, firmware information,
// then firmware data at the offsets the board asks for, until it reports the firmware updated.
class OtaExchange : public TransferCore {
 public:
  explicit OtaExchange(OtaImage image);

  // The enter-update-mode request that opens the dialogue.
  static std::vector<std::uint8_t> first_command();
  DfuActions receive(std::span<const std::uint8_t> bytes);

 private:
  friend class TransferCore;
  std::optional<vorak_proto::MtrOtaResp> next_answer();
  void handle(DfuActions& out, const vorak_proto::MtrOtaResp& resp);
  void send_chunk(DfuActions& out, std::uint32_t offset, bool pause, bool info_record);

  OtaImage image_;
  MessageParser parser_;
  MessageReceiver received_;
};

}  // namespace qz::vorak
