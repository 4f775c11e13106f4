// The hand's firmware update: switch the hand into update mode over Modbus, close the client's Modbus
// port, reopen the port raw and run one of the two transfer protocols on it. The procedure returns
// once the first command is written; the transfer goes on by itself and tells its progress and its
// end (Completed or Aborted) only through the callbacks. Once it has ended, what the port still
// holds of its writes is dropped, the port is closed, its settings put back as the Modbus clients
// had them, and the line given to the next waiting call. Each update has a thread of its own, which
// reads its image (a file on storage that may be slow) and runs its transfer: neither holds up the
// worker that the lines of other hands share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.h"
#include "utils/result.h"
#include "vorak/device.h"
#include "vorak/dfu_transfer.h"

namespace qz::vorak {

inline constexpr std::uint32_t kFrameBaud = 460800;
inline constexpr std::uint32_t kOtaBaud = 115200;
inline constexpr std::uint64_t kFrameMinSize = 61;
inline constexpr std::uint64_t kOtaMinSize = 513;
inline constexpr std::size_t kTrailerSize = 20;
// The longest wait for the hand to enter update mode that the protobuf variant accepts.
inline constexpr std::uint64_t kMaxWaitSecs = 24 * 60 * 60;
// A transfer whose hand stays silent this long while an answer is owed is aborted, and so is one
// whose hand takes no bytes for this long while a write waits.
inline constexpr std::chrono::milliseconds kDfuSilenceLimit{10'000};

// The silence limit in force (tests shorten it).
std::chrono::milliseconds dfu_silence_limit() noexcept;
void set_dfu_silence_limit(std::chrono::milliseconds limit) noexcept;

// How long the checks of an OTA image file whose size or times changed may hold the update: this
// long at once, and a share of the time the update runs (1 / kImageCheckShare) beyond it. The
// image's chunks are checked whatever this allows (load_ota_image).
inline constexpr std::chrono::milliseconds kImageCheckAllowance{1000};
inline constexpr int kImageCheckShare = 8;

// The least time each read of an image file takes (0 but in tests, which make storage slow), and
// how many reads are in that pause now.
void set_image_read_pause(std::chrono::microseconds pause) noexcept;
int image_reads_paused() noexcept;

// The firmware files of both protocols are regular files (symlinks followed) no larger than the
// protocol's sizes carry: anything else is refused by what it is ("Not a regular file: a FIFO"), a
// larger file with "File size too large: ..." before any of it is read. Opening the file never
// waits. Loading reads the file on the calling thread (start_dfu: the update's own), a run of
// blocks at a time; once `stop` is set it gives up between two runs.

// The bootloader's image: the whole file, 61 bytes to kDfuMaxImage (its size travels in 24 bits).
// Fails with the system's text when the file cannot be opened or read, "File size too small" below
// the smallest size.
Result<ImageBytes> load_frame_image(const std::string& path, const std::atomic<bool>* stop = nullptr);

// The OTA exchange's image, from a file of 513 bytes to kOtaMaxImage whose last 20 bytes give
// the image size (big-endian at 0..3; not 0 and within the file), the version (10..11) and the CRC
// (16..19); the image is the file's first image_size bytes, read from the open file chunk by chunk
// as the board asks for them. The file is read through once here, keeping a digest of each 4 KiB
// block of the image and the file's size and times (twice when they changed meanwhile: a block
// that then reads otherwise fails the load with "the image file changed while it was read"). A
// chunk goes out only from blocks that match their digests. Before each chunk the file's size and
// times are looked at: once they changed, the image is read through again (from where the last
// such look stopped) before the chunk goes out, for as long as kImageCheckAllowance and
// kImageCheckShare allow, and the rest before the chunks that follow. A block that differs fails
// `unchanged` ("the image file ... changed during the update"); a file whose image is as it was
// (touched, chmod-ed, grown, renamed over, deleted) goes on, however often that happens.
Result<OtaImage> load_ota_image(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Updates slave `slave` on the line of `handle`: admits the update on the hand's registry entry,
// then waits for the line, while the image is loaded on the update's thread (a load that fails ends
// the call there and then). Errors come before the transfer starts; once Starting has been
// reported, every failure also reports Aborted. The transfer takes the line over (SharedCtx::Lock::hand_over)
// and keeps it until it has ended: every other client of the port waits for the end, while the
// client's own port is closed; another update of the same hand is refused meanwhile.
asio::awaitable<Status> start_dfu(const modbus::CtxHandle& handle, std::uint8_t slave, std::string path,
                                  std::uint64_t wait_secs, DfuStateCallback state_cb,
                                  DfuProgressCallback progress_cb);

// An update that has reached its hand and not ended (from its Starting report to its Completed or
// Aborted): what exit tells of once it has stopped it part-way, or given up on its thread.
struct UpdateUnderway {
  std::string who;  // "slave_id: S, port: PORT"
  bool running;     // its thread has not ended
};
std::vector<UpdateUnderway> updates_underway();

}  // namespace qz::vorak
