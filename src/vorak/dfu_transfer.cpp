/*
 * Runs the two firmware transfer protocols as state machines that do no I/O: bytes from the hand
 * go in, and a list of actions comes out (writes, pauses, state and progress reports).
 * TransferCore keeps the bookkeeping both protocols share: the state, the finished flag, the
 * counts of resends, restarts and image bytes sent, and the time allowance. Before each write,
 * each protocol passes its guards asked_for and sending, and each ends through finish or abort.
 * receive hands bytes to a framer or parser, then take_answers passes each complete answer to the
 * protocol's handle until none is left or the transfer has finished. silence, write_stuck,
 * out_of_time and line_lost each end an unfinished transfer with Aborted and do nothing once it
 * has finished.
 */
#include "vorak/dfu_transfer.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proto/codec/codec.h"
#include "proto/msg_builder.h"
#include "proto/vorak/msg_builder.h"
#include "utils/crc.h"
#include "utils/log.h"
#include "utils/quoted_bytes.h"

namespace qz::vorak {
namespace {

namespace pb = vorak_proto;

// Codes and statuses of the OTA exchange that it acts on.
enum : int {
  kCodeEnterOta = pb::OtaCmdCode::OTACMD_ENTER_OTA,
  kCodeSendFwInfo = pb::OtaCmdCode::OTACMD_SEND_FW_INFO,
  kCodeSendFwData = pb::OtaCmdCode::OTACMD_SEND_FW_DATA,
  kOkEnterOtaPrep = pb::OtaCmdStatus::OK_ENTER_OTA_PREP,
  kOkOtaStarted = pb::OtaCmdStatus::OK_OTA_STARTED,
  kOkFwInfo = pb::OtaCmdStatus::OK_FW_INFO,
  kOkFwDataAccepted = pb::OtaCmdStatus::OK_FW_DATA_ACCEPTED,
  kOkFwUpdated = pb::OtaCmdStatus::OK_FW_UPDATED,
  kErrFwCrcCheck = pb::OtaCmdStatus::ERR_FW_CRC_CHECK,
};

// Progress as a share of the image, e.g. 5120 bytes done of 8192 gives 0.625; callers pass the
// image size as total.
float fraction(std::uint64_t done, std::uint64_t total) noexcept {
  return static_cast<float>(done) / static_cast<float>(total);
}

// Wraps the command code, plus copies of the data and info when given, in an OTA request encoded
// for kVorakAppModule.
std::vector<std::uint8_t> ota_request(pb::OtaCmdCode::Value code, const pb::FirmwareData* data,
                                      const pb::FirmwareInfo* info) {
  pb::UAppToMtr request;
  pb::OtaOpReq* op = request.mutable_ota_operation_request();
  op->set_cmd_code(code);
  if (data) *op->mutable_firmware_data() = *data;
  if (info) *op->mutable_firmware_info() = *info;
  return encode_app_to_mtr(request, kVorakAppModule);
}

}  // namespace

// ---- shared ----

TransferCore::TransferCore(std::uint64_t image_size, std::size_t chunk_size, std::chrono::milliseconds pauses)
    : image_size_(image_size), allowance_(dfu_time_allowance(image_size, chunk_size, pauses)) {}

// Generic over the protocol class, which supplies next_answer and handle; it stops at the first
// answer after finish, so later answers in the same bytes are never handled.
template <class Self>
DfuActions TransferCore::take_answers(Self& self) {
  DfuActions out;
  while (!finished_) {
    auto answer = self.next_answer();
    if (!answer) break;
    const std::size_t before = out.size();
    // Whether handle added an action is what answered counts.
    self.handle(out, *answer);
    answered(out.size() != before);
  }
  return out;
}

// Only changes are reported, so the Transfer state set before every chunk yields a single
// ReportState.
void TransferCore::set_state(DfuActions& out, DfuState state) {
  if (state == state_) return;
  state_ = state;
  out.emplace_back(ReportState{state});
}

void TransferCore::finish(DfuActions& out, DfuState state) {
  set_state(out, state);
  finished_ = true;
}

void TransferCore::abort(DfuActions& out, std::string_view why) {
  QZ_ERROR(kDfuTarget, "DFU aborted: {}", why);
  finish(out, DfuState::Aborted);
}

// Everything sent so far counts as answered once the hand asks again. An offset at or past that
// end is progress and resets the run of resends; a lower one is a resend. E.g. after sending up to
// 1024, asks for 1024 reset the run while asks for 0 count up, aborting after kDfuMaxResends in a
// row.
bool TransferCore::asked_for(DfuActions& out, std::uint64_t offset) {
  answered_end_ = std::max(answered_end_, sent_end_);
  if (offset >= answered_end_) {
    resends_ = 0;
    return true;
  }
  if (++resends_ <= kDfuMaxResends) return true;
  abort(out, fmt::format("the hand asked {} times in a row for data it had already answered for, offset: {}",
                         resends_, offset));
  return false;
}

// Counts image bytes across every send, resends included, and aborts once they pass
// kDfuMaxSentImages times the image size. Otherwise it records where this send ends, for
// asked_for.
bool TransferCore::sending(DfuActions& out, std::uint64_t end, std::uint64_t image_bytes, std::uint64_t image_size) {
  sent_bytes_ += image_bytes;
  if (sent_bytes_ > kDfuMaxSentImages * image_size) {
    abort(out, fmt::format("{} image bytes sent for an image of {} bytes, more than {} times its size", sent_bytes_,
                           image_size, kDfuMaxSentImages));
    return false;
  }
  sent_end_ = end;
  return true;
}

// Past kDfuMaxRestarts restarts it aborts; otherwise it clears the sent and answered ends, so asks
// starting again from 0 count as progress rather than resends.
bool TransferCore::restarted(DfuActions& out) {
  if (++restarts_ > kDfuMaxRestarts) {
    abort(out, fmt::format("the bootloader restarted the update {} times", restarts_));
    return false;
  }
  sent_end_ = answered_end_ = 0;
  resends_ = 0;
  return true;
}

// answers_ grows by one for each answer that led to an action, and once for each run of answers in
// a row that led to none.
void TransferCore::answered(bool acted) noexcept {
  if (acted || !idle_) ++answers_;
  idle_ = !acted;
}

DfuActions TransferCore::silence(std::chrono::milliseconds limit) {
  DfuActions out;
  if (finished_) return out;
  // The limit only appears in the message; the caller decides when the silence has lasted long
  // enough.
  abort(out, fmt::format("no answer from the hand for {} ms", limit.count()));
  return out;
}

DfuActions TransferCore::write_stuck(std::chrono::milliseconds limit) {
  DfuActions out;
  if (finished_) return out;
  abort(out, fmt::format("a write to the hand did not go out within {} ms", limit.count()));
  return out;
}

DfuActions TransferCore::out_of_time() {
  DfuActions out;
  if (finished_) return out;
  abort(out, fmt::format("the update ran past the {} ms allowed for an image of {} bytes", allowance_.count(),
                         image_size_));
  return out;
}

DfuActions TransferCore::line_lost(std::string_view why) {
  DfuActions out;
  if (finished_) return out;
  // Logged as a read failure, not with the "DFU aborted" record that abort writes.
  QZ_ERROR(kDfuTarget, "failed to read from serial port: {}", why);
  finish(out, DfuState::Aborted);
  return out;
}

// ---- bootloader frames ----

DfuFrameTransfer::DfuFrameTransfer(std::uint8_t slave, ImageBytes image)
    : TransferCore(image->size(), kDfuChunkSize, std::chrono::milliseconds(0)), slave_(slave), image_(std::move(image)) {}

DfuActions DfuFrameTransfer::receive(std::span<const std::uint8_t> bytes) {
  frames_.feed(bytes);
  return take_answers(*this);
}

// Bytes the framer dropped are logged before each frame is looked at. A frame that does not parse
// is logged and skipped, so one bad frame does not end the transfer.
std::optional<DfuResponse> DfuFrameTransfer::next_answer() {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> frame = frames_.next();
    if (std::vector<std::uint8_t> noise = frames_.take_dropped(); !noise.empty())
      QZ_WARN(kDfuTarget, "dropped {} bytes that are no DFU response: {::02x}", noise.size(), quoted(noise));
    if (!frame) return std::nullopt;
    Result<DfuResponse> response = parse_dfu_response(*frame);
    if (response) return std::move(*response);
    QZ_ERROR(kDfuTarget, "Invalid DFU response: {}, frame: [{:02x}]", response.error().message, fmt::join(*frame, ", "));
  }
}

void DfuFrameTransfer::send_chunk(DfuActions& out, std::uint32_t offset, bool report_progress) {
  const std::size_t size = image_->size();
  // The chunk is the rest of the image capped at kDfuChunkSize; callers only pass offsets below
  // the image size.
  const std::size_t len = std::min(size - offset, kDfuChunkSize);
  if (!asked_for(out, offset) || !sending(out, offset + len, len, size)) return;
  out.emplace_back(WriteBytes{build_transfer_data_cmd(slave_, offset, std::span(*image_).subspan(offset, len))});
  if (report_progress) {
    set_state(out, DfuState::Transfer);
    // No progress is reported for offset 0, the chunk sent right after Start Upgrade succeeds.
    if (offset != 0) out.emplace_back(ReportProgress{fraction(offset + len, size)});
  }
}

void DfuFrameTransfer::handle(DfuActions& out, const DfuResponse& response) {
  const std::uint32_t size = static_cast<std::uint32_t>(image_->size());
  if (auto* r = std::get_if<DeviceInfoReply>(&response)) {
    QZ_INFO(kDfuTarget, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", r->device_id,
            r->firmware_version, r->hardware_version);
    // Any but the first: the hand restarted its bootloader, so the upgrade starts over.
    if (infos_++ > 0 && !restarted(out)) return;
    set_state(out, DfuState::Starting);
    // Start Upgrade carries the image size, which the loader keeps within 24 bits.
    out.emplace_back(WriteBytes{build_start_upgrade_cmd(slave_, size)});
  } else if (auto* r = std::get_if<StartUpgradeReply>(&response)) {
    QZ_INFO(kDfuTarget, "Device ID: {:#04x}, Start Upgrade: {}", r->device_id, r->status);
    if (r->status == 0) {
      QZ_INFO(kDfuTarget, "Start Upgrade: success");
      set_state(out, DfuState::Started);
      send_chunk(out, 0, false);
      return;
    }
    if (r->status == 1)
      QZ_INFO(kDfuTarget, "Start Upgrade: pwd error");
    else
      QZ_INFO(kDfuTarget, "Start Upgrade: failed, status: {}", r->status);
    // A refusal past kDfuMaxExits aborts at once instead of asking the hand to exit again.
    if (++refusals_ > kDfuMaxExits) {
      abort(out, fmt::format("the bootloader refused Start Upgrade {} times", refusals_));
      return;
    }
    // Aborted follows the hand's answer to Exit Upgrade (or its silence).
    out.emplace_back(WriteBytes{build_exit_upgrade_cmd(slave_, kExitStartRefused)});
  } else if (auto* r = std::get_if<TransferDataReply>(&response)) {
    QZ_DEBUG(kDfuTarget, "Device ID: {:#04x}, Transfer Data: {}", r->device_id, r->next_offset);
    // An offset at or past the end means the whole image is in, so Transfer Done goes out instead
    // of a chunk.
    if (r->next_offset >= size) {
      // Transfer Done counts as the image's last step: asked for again and again, it is a resend.
      if (!asked_for(out, size) || !sending(out, std::uint64_t(size) + 1, 0, size)) return;
      QZ_INFO(kDfuTarget, "Send Transfer Done");
      // The Done command goes to the device ID from the reply, with a CRC over the image taken by
      // crc32_words.
      out.emplace_back(WriteBytes{build_transfer_done_cmd(r->device_id, crc32_words(*image_))});
      return;
    }
    send_chunk(out, r->next_offset, true);
  } else if (auto* r = std::get_if<TransferDoneReply>(&response)) {
    QZ_INFO(kDfuTarget, "Device ID: {:#04x}, Transfer Done, status: {}", r->device_id, r->status);
    if (r->status != 0) {
      abort(out, fmt::format("the hand refused the image, Transfer Done status: {}", r->status));
      return;
    }
    finish(out, DfuState::Completed);
  } else if (auto* r = std::get_if<ExitUpgradeReply>(&response)) {
    QZ_INFO(kDfuTarget, "Device ID: {:#04x}, Exit Upgrade: {}", r->device_id, r->status);
    // The hand's own end (most often of a refused start, told at Info before): a Warn record.
    QZ_WARN(kDfuTarget, "DFU aborted: the bootloader left update mode, Exit Upgrade status: {}", r->status);
    // Any Exit Upgrade reply ends the transfer as Aborted, whatever its status.
    finish(out, DfuState::Aborted);
  }
}

// ---- OTA exchange ----

OtaExchange::OtaExchange(OtaImage image)
    : TransferCore(image.image_size, kOtaChunkSize, kOtaPauses),
      image_(std::move(image)),
      parser_("test-vorak", MsgType::Vorak),
      received_(parser_.subscribe()) {}

// Enter OTA, with neither data nor info; the exchange starts from this command.
std::vector<std::uint8_t> OtaExchange::first_command() {
  return ota_request(pb::OtaCmdCode::OTACMD_ENTER_OTA, nullptr, nullptr);
}

// The parser publishes decoded messages on the broadcast channel subscribed to in the constructor,
// and next_answer drains it.
DfuActions OtaExchange::receive(std::span<const std::uint8_t> bytes) {
  parser_.receive_data(bytes);
  return take_answers(*this);
}

std::optional<pb::MtrOtaResp> OtaExchange::next_answer() {
  for (;;) {
    auto item = received_.try_recv();
    if (std::holds_alternative<broadcast::Empty>(item) || std::holds_alternative<broadcast::Closed>(item))
      return std::nullopt;
    // A lagged receiver has lost messages; they are logged and the drain goes on with what is
    // left.
    if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
      QZ_ERROR(kDfuTarget, "Error receiving message: Lagged({})", lag->count);
      continue;
    }
    const DeviceMessage& msg = *std::get<broadcast::Item<DeviceMessage>>(item);
    QZ_TRACE(kDfuTarget, "Received message: {}", debug_text(msg.message));
    const VorakMessage* vorak = msg.message.vorak();
    // Only hand-to-app Vorak messages carrying an OTA response are answers; every other message is
    // skipped.
    if (!vorak || vorak->direction() != VorakDirection::Mtr2App) continue;
    const auto* mtr = vorak->get<pb::UMtrToApp>();
    if (mtr && mtr->has_ota_resp()) return mtr->ota_resp();
  }
}

void OtaExchange::send_chunk(DfuActions& out, std::uint32_t offset, bool pause, bool info_record) {
  // An ask at or past the image's end is logged as a warning and ends the transfer as Aborted
  // without sending.
  if (offset >= image_.image_size) {
    QZ_WARN(kDfuTarget, "OTA offset exceeds file size, offset: {}", offset);
    finish(out, DfuState::Aborted);
    return;
  }
  const std::uint32_t len = std::min<std::uint32_t>(image_.image_size - offset, kOtaChunkSize);
  if (!asked_for(out, offset) || !sending(out, std::uint64_t(offset) + len, len, image_.image_size)) return;
  pb::FirmwareData data;
  data.set_offset(offset);
  std::string& chunk = *data.mutable_data();
  chunk.resize(len);
  // Reads the chunk straight into the protobuf's string, sized to len just before.
  if (Status read = image_.read(offset, std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), len)); !read) {
    abort(out, fmt::format("cannot read the image at offset {}: {}", offset, read.error().message));
    return;
  }
  // unchanged is optional. It is called after the read, so a chunk only goes out while the file's
  // image still matches what was loaded.
  if (image_.unchanged) {
    if (Status same = image_.unchanged(); !same) {
      abort(out, same.error().message);
      return;
    }
  }
  if (pause) out.emplace_back(Pause{kOtaPause});
  if (info_record)
    QZ_INFO(kDfuTarget, "Device validated FW info, send data, offset: {}", offset);
  else
    QZ_DEBUG(kDfuTarget, "Device send FW data, offset: {}", offset);
  out.emplace_back(WriteBytes{ota_request(pb::OtaCmdCode::OTACMD_SEND_FW_DATA, &data, nullptr)});
  set_state(out, DfuState::Transfer);
  // As in the frame protocol, a chunk at offset 0 reports no progress.
  if (offset != 0) out.emplace_back(ReportProgress{fraction(std::uint64_t(offset) + len, image_.image_size)});
}

void OtaExchange::handle(DfuActions& out, const pb::MtrOtaResp& resp) {
  const int code = resp.cmd_code();
  const int status = resp.cmd_status();
  // The offset the board asks for; none given means the start.
  const std::uint32_t offset = resp.has_cmd_extra_info() && resp.cmd_extra_info().has_next_offset_expected()
                                   ? resp.cmd_extra_info().next_offset_expected()
                                   : 0;
  // FW updated and a CRC error end the transfer whatever command they answer, so they are checked
  // before the code.
  if (status == kOkFwUpdated) {
    QZ_INFO(kDfuTarget, "OTA finished");
    finish(out, DfuState::Completed);
    return;
  }
  if (status == kErrFwCrcCheck) {
    abort(out, fmt::format("the hand found the image's CRC wrong, cmd_code: {}", code));
    return;
  }
  switch (code) {
    case kCodeEnterOta:
      if (status == kOkEnterOtaPrep) {
        QZ_INFO(kDfuTarget, "Device entered OTA prep mode");
      } else if (status == kOkOtaStarted) {
        QZ_INFO(kDfuTarget, "Device entered OTA mode");
        // Only a hand in Starting gets FW info. A repeated OTA-started answer once Started is
        // logged and ignored, so the info is not sent again.
        if (state() != DfuState::Starting) {
          QZ_WARN(kDfuTarget, "Device entered OTA mode, while dfu_state: {}", state());
          return;
        }
        set_state(out, DfuState::Started);
        // A pause comes first, then FW info with the version, size and CRC from the file's
        // trailer.
        out.emplace_back(Pause{kOtaPause});
        pb::FirmwareInfo info;
        info.set_ota_version(image_.ota_version);
        info.set_image_size(image_.image_size);
        info.set_crc32(image_.crc32);
        out.emplace_back(WriteBytes{ota_request(pb::OtaCmdCode::OTACMD_SEND_FW_INFO, nullptr, &info)});
      } else {
        QZ_INFO(kDfuTarget, "Device failed to enter OTA mode, status: {}", status);
      }
      return;
    case kCodeSendFwInfo:
      // A refused FW info is logged, and nothing is written.
      if (status != kOkFwInfo) {
        QZ_INFO(kDfuTarget, "Device failed to validate FW info, {}", [&] {
          auto json = proto::to_json(resp);
          return json ? std::move(json).value() : std::string();
        }());
        return;
      }
      QZ_INFO(kDfuTarget, "Device validated FW info");
      send_chunk(out, offset, true, true);
      return;
    // The offset the board asks for is sent even when it did not accept the last data. The pause
    // comes only before a chunk at offset 0, a transfer starting from the beginning.
    case kCodeSendFwData:
      if (status != kOkFwDataAccepted) QZ_INFO(kDfuTarget, "Device send FW data, cmd_status, {}", status);
      send_chunk(out, offset, offset == 0, false);
      return;
    default:
      // OTACMD_UNUSED, OTACMD_SYS_REBOOT and codes that name no command.
      QZ_INFO(kDfuTarget, "OTA response, cmd_code: {}", code);
      return;
  }
}

}  // namespace qz::vorak
