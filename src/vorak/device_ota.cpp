#include "vorak/device_ota.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "serial/raw_port.h"
#include "serial/serial_stream.h"
#include "utils/log.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 1024;

std::atomic<std::int64_t> g_silence_limit_ms{kDfuSilenceLimit.count()};

Error os_error(int err) { return Error(std::strerror(err)); }

// Reads `len` bytes at `offset`, all of them.
Status read_at(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return Error("unexpected end of file");
    out += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct OpenFile {
  serial::UniqueFd fd;
  std::uint64_t size = 0;
  std::array<std::uint8_t, kTrailerSize> trailer{};
};

// Only a regular file is an image. Anything else may never end (a FIFO, a tty) or may do something
// when opened (a tty's modem lines), so it is refused by what it is.
Status regular_file(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  const char* kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                     : S_ISCHR(st.st_mode) ? "a character device"
                     : S_ISBLK(st.st_mode) ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "an unknown kind of file";
  return Error(fmt::format("Not a regular file: {}", kind));
}

// What a protocol takes: its smallest and largest file, who sets the bound, the trailer.
struct FileRule {
  std::uint64_t min_size;
  std::uint64_t max_size;
  const char* bound_by;
  bool trailer;
};
// The bootloader's sizes and offsets travel in 24 bits, the OTA exchange's in 32.
constexpr FileRule kFrameFile{kFrameMinSize, kDfuMaxImage, "the bootloader", false};
constexpr FileRule kOtaFile{kOtaMinSize, kOtaMaxImage, "the OTA exchange", true};

// The file is looked at before it is opened, and again once open, since the entry may have been
// replaced in between; the open itself never waits (O_NONBLOCK). Nothing but the trailer is read.
Result<OpenFile> open_dfu_file(const std::string& path, const FileRule& rule) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (Status s = regular_file(st); !s) return std::move(s).error();
  }
  OpenFile f;
  f.fd = serial::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd.get() < 0) {
    Error e = os_error(errno);
    QZ_ERROR(kDfuTarget, "Error opening ota file: {}", e.message);
    return e;
  }
  if (::fstat(f.fd.get(), &st) != 0) return os_error(errno);
  if (Status s = regular_file(st); !s) return std::move(s).error();
  f.size = static_cast<std::uint64_t>(st.st_size);
  QZ_INFO(kDfuTarget, "load_dfu_file, file_size: {}", f.size);
  if (f.size < rule.min_size) {
    QZ_ERROR(kDfuTarget, "Error reading ota file, file_size: {}", f.size);
    return Error("File size too small");
  }
  if (f.size > rule.max_size)
    return Error(fmt::format("File size too large: {} bytes, {} takes at most {}", f.size, rule.bound_by, rule.max_size));
  if (rule.trailer) {
    if (Status s = read_at(f.fd.get(), f.trailer.data(), kTrailerSize, f.size - kTrailerSize); !s) return std::move(s).error();
  }
  return f;
}

// The OTA image file as the transfer reads it, chunk by chunk at the offsets the board asks for.
// What it held when the update began is known by a digest of each block of the image, taken as
// the file is read through once at the start, and by the file's size and times then. A chunk goes
// out only from blocks that match their digests; and before each chunk, a file whose size or times
// have changed is read through again, so that a change anywhere in the image (in place, keeping
// its CRC, copied over) ends the update before another chunk goes out, while a file whose image is
// as it was (grown, renamed over, deleted, touched) goes on. Times count to the nanosecond; a
// change within the same tick of the clock is still found by the digests once its chunk is due.
class ImageFile {
 public:
  static Result<std::shared_ptr<ImageFile>> open(serial::UniqueFd fd, std::string path, std::uint64_t image_size) {
    auto f = std::shared_ptr<ImageFile>(new ImageFile(std::move(fd), std::move(path), image_size));
    auto before = f->stamp();
    if (!before) return std::move(before).error();
    f->digests_.reserve((image_size + kBlock - 1) / kBlock);
    Status read = f->read_through([&f](std::uint64_t, std::uint64_t digest) {
      f->digests_.push_back(digest);
      return true;
    });
    if (!read) return std::move(read).error();
    auto after = f->stamp();
    if (!after) return std::move(after).error();
    if (*after != *before) return Error("the image file changed while it was read");
    f->stamp_ = *after;
    return f;
  }

  // Reads the chunk at `offset` from the blocks that hold it; a block that no longer matches is
  // noted for unchanged(). Fails with the system's text.
  Status read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (offset + out.size() > image_size_) return Error("unexpected end of file");
    const std::uint64_t first = offset / kBlock, last = (offset + out.size() - 1) / kBlock;
    const std::uint64_t begin = first * kBlock;
    const std::size_t len = static_cast<std::size_t>(std::min(image_size_, (last + 1) * kBlock) - begin);
    if (Status s = read_at(fd_.get(), buf_.data(), len, begin); !s) return s;
    for (std::uint64_t b = first; b <= last; ++b)
      if (digest(buf_.data() + (b - first) * kBlock, block_length(b)) != digests_[b]) differs_ = true;
    std::copy_n(buf_.data() + (offset - begin), out.size(), out.begin());
    return {};
  }

  // Whether the file still holds the image the update began with: every block read matched, and
  // the file's size and times are as they were, or the image read through again is.
  Status unchanged() {
    if (differs_) return changed();
    auto now = stamp();
    if (!now) return Error(fmt::format("cannot look at the image file {}: {}", path_, now.error().message));
    if (*now == stamp_) return {};
    if (rechecks_ == kMaxRechecks) return changed();
    ++rechecks_;
    bool same = true;
    Status read = read_through([&](std::uint64_t b, std::uint64_t digest) { return same = digest == digests_[b]; });
    if (!read) return read;
    if (!same) return changed();
    stamp_ = *now;
    return {};
  }

 private:
  // A chunk spans at most two blocks.
  static constexpr std::size_t kBlock = 4096;
  static_assert(kOtaChunkSize <= kBlock);
  // A file whose times keep changing with its image intact is read through this many times, then
  // taken as changed.
  static constexpr unsigned kMaxRechecks = 8;
  static constexpr std::size_t kRun = 256 * kBlock;

  struct Stamp {
    off_t size;
    timespec mtime, ctime;
    bool operator==(const Stamp& o) const noexcept {
      return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
             ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };

  ImageFile(serial::UniqueFd fd, std::string path, std::uint64_t image_size)
      : fd_(std::move(fd)), path_(std::move(path)), image_size_(image_size), buf_(2 * kBlock) {}

  static std::uint64_t digest(const std::uint8_t* data, std::size_t len) noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  // Reads the image through, a run of blocks at a time, giving the digest of each block to
  // `f(index, digest)` until it returns false. A run in a hole of the file reads as zeros: it is not
  // read (a sparse file of gigabytes costs no more than its data). Fails with the first block that
  // cannot be read.
  template <class F>
  Status read_through(F f) {
    std::vector<std::uint8_t> run(kRun);
    struct stat st {};
    const std::uint64_t file_size = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    static const std::vector<std::uint8_t> zeros(kBlock);
    static const std::uint64_t zero_block = digest(zeros.data(), kBlock);
    for (std::uint64_t at = 0; at < image_size_; at += kRun) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, image_size_ - at));
      if (in_hole(at, len, file_size)) {
        for (std::size_t in = 0; in < len; in += kBlock) {
          const std::size_t n = std::min(kBlock, len - in);
          if (!f((at + in) / kBlock, n == kBlock ? zero_block : digest(zeros.data(), n))) return {};
        }
        continue;
      }
      if (!read_at(fd_.get(), run.data(), len, at)) {
        // Block by block, to tell which one cannot be read.
        for (std::size_t in = 0; in < len; in += kBlock) {
          if (Status s = read_at(fd_.get(), run.data() + in, std::min(kBlock, len - in), at + in); !s)
            return Error(fmt::format("cannot read the image at offset {}: {}", at + in, s.error().message));
        }
      }
      for (std::size_t in = 0; in < len; in += kBlock)
        if (!f((at + in) / kBlock, digest(run.data() + in, std::min(kBlock, len - in)))) return {};
    }
    return {};
  }
  // Whether [at, at + len) lies in a hole of the file.
  bool in_hole(std::uint64_t at, std::size_t len, std::uint64_t file_size) const {
    if (at + len > file_size) return false;
    const off_t data = ::lseek(fd_.get(), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) return errno == ENXIO;
    return static_cast<std::uint64_t>(data) >= at + len;
  }
  std::size_t block_length(std::uint64_t b) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, image_size_ - b * kBlock));
  }
  Result<Stamp> stamp() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
    return Stamp{st.st_size, st.st_mtim, st.st_ctim};
  }
  Error changed() const { return Error(fmt::format("the image file {} changed during the update", path_)); }

  serial::UniqueFd fd_;
  std::string path_;
  std::uint64_t image_size_;
  std::vector<std::uint64_t> digests_;
  std::vector<std::uint8_t> buf_;
  Stamp stamp_{};
  bool differs_ = false;
  unsigned rechecks_ = 0;
};

Result<ImageBytes> read_image(const OpenFile& f, std::uint64_t len) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(len);
  if (Status s = read_at(f.fd.get(), bytes->data(), len, 0); !s) return std::move(s).error();
  return ImageBytes(std::move(bytes));
}

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

template <class T>
Status take(Result<T> loaded, T& into) {
  if (!loaded) return std::move(loaded).error();
  into = std::move(*loaded);
  return {};
}

// Whether the path's file-system entry can be looked at (its directories searched).
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using Clock = std::chrono::steady_clock;

// Every command and frame of an update goes through here. A failed write is logged and otherwise
// ignored: without an answer the silence limit ends the transfer. A write that has not gone out by
// `deadline` (the hand takes no bytes) is given up: false.
asio::awaitable<bool> write_to_serial_port(std::shared_ptr<serial::PortSlot> port, std::vector<std::uint8_t> bytes,
                                           Clock::time_point deadline) {
  AsyncMutex::Guard guard = co_await port->mutex.scoped_lock();
  if (!port->line) {
    QZ_ERROR(kDfuTarget, "Failed to write to serial port: {}", "the port is closed");
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto written = co_await (asio::async_write(port->line->descriptor, asio::buffer(bytes), kTuple) ||
                           timer.async_wait(kTuple));
  if (written.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(written);
  if (ec) QZ_ERROR(kDfuTarget, "Failed to write to serial port: {}", ec.message());
  co_return true;
}

// Performs one step; false when a write did not go out by `deadline`.
asio::awaitable<bool> perform(const DfuAction& action, const std::shared_ptr<serial::PortSlot>& port,
                              DfuReporter& reporter, Clock::time_point deadline) {
  if (auto* w = std::get_if<WriteBytes>(&action)) {
    co_return co_await write_to_serial_port(port, w->bytes, deadline);
  } else if (auto* s = std::get_if<ReportState>(&action)) {
    reporter.trigger_state(s->state);
  } else if (auto* p = std::get_if<ReportProgress>(&action)) {
    reporter.trigger_progress(p->fraction);
  } else if (auto* d = std::get_if<Pause>(&action)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d->duration);
    co_await timer.async_wait(kTuple);
  }
  co_return true;
}

// What the update wrote and the line has not taken yet is dropped, so that none of it reaches the
// line's next user; the line's settings go back to those of its Modbus clients, which other clients
// of the port go on using after the transfer.
asio::awaitable<void> close_port(std::shared_ptr<serial::PortSlot> port, const std::optional<serial::LineSettings>& modbus) {
  AsyncMutex::Guard guard = co_await port->mutex.scoped_lock();
  if (std::shared_ptr<serial::SerialLine> line = std::exchange(port->line, nullptr)) {
    serial::discard_output(line->descriptor.native_handle());
    if (modbus) {
      if (Status s = serial::write_line_settings(line->descriptor.native_handle(), *modbus); !s)
        QZ_WARN(kDfuTarget, "Failed to restore the serial port's settings: {}", s.error().message);
    }
    asio::error_code ignored;
    line->descriptor.close(ignored);
  }
}

// Reads the line and runs the core's steps until the transfer ends, then closes the port and lets
// go of the line. Only this task reads the port. A read waits at most until the silence limit is
// reached, a write at most the silence limit too, and neither past the transfer's time allowance,
// which counts from the first command. No other client of the port sends anything meanwhile: the
// transfer holds the line.
template <class Core>
asio::awaitable<void> run_transfer(std::shared_ptr<serial::PortSlot> port, Core core,
                                   std::shared_ptr<DfuReporter> reporter, modbus::LineHold hold,
                                   std::optional<serial::LineSettings> modbus, Clock::time_point started) {
  try {
    const auto ex = co_await asio::this_coro::executor;
    const std::shared_ptr<serial::SerialLine> line = port->line;
    const std::chrono::milliseconds limit = dfu_silence_limit();
    const Clock::time_point end_by = started + core.time_allowance();
    std::array<std::uint8_t, kReadSize> buf;
    asio::steady_timer timer(ex);
    auto deadline = started + limit;
    std::uint64_t answers = core.answers();
    while (!core.finished()) {
      timer.expires_at(std::min(deadline, end_by));
      auto read = co_await (line->descriptor.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
      DfuActions actions;
      if (read.index() == 1) {
        actions = Clock::now() >= end_by ? core.out_of_time() : core.silence(limit);
      } else {
        auto [ec, n] = std::get<0>(read);
        if (ec)
          actions = core.line_lost(ec.message());
        else if (n == 0)
          actions = core.line_lost("end of stream");
        else
          actions = core.receive(std::span(buf.data(), n));
      }
      if (core.answers() != answers) {
        answers = core.answers();
        deadline = Clock::now() + limit;
      }
      for (auto step = actions.begin(); step != actions.end(); ++step) {
        const Clock::time_point now = Clock::now();
        if ((now < end_by || core.finished()) && co_await perform(*step, port, *reporter, std::min(now + limit, end_by)))
          continue;
        // A write did not go out or the time has run out: the transfer ends here, and the core tells
        // how. Of the steps left, only the state reports are made when the core had ended already.
        DfuActions ended = Clock::now() >= end_by ? core.out_of_time() : core.write_stuck(limit);
        if (ended.empty())
          std::copy_if(std::next(step), actions.end(), std::back_inserter(ended),
                       [](const DfuAction& a) { return std::holds_alternative<ReportState>(a); });
        for (const DfuAction& end : ended) co_await perform(end, port, *reporter, end_by);
        break;
      }
    }
  } catch (const std::exception& e) {
    QZ_ERROR(kDfuTarget, "DFU aborted: {}", e.what());
    reporter->trigger_state(DfuState::Aborted);
  }
  co_await close_port(port, modbus);
  hold.release();
}

// Ends an update that the procedure reported Starting for but never handed to a transfer: one
// Error record naming why, then Aborted.
void abort_before_transfer(DfuReporter& reporter, std::string_view why) {
  QZ_ERROR(kDfuTarget, "DFU aborted: {}", why);
  reporter.trigger_state(DfuState::Aborted);
}

// The hand's update mode is entered by a reset write: sent once, its reply not waited for beyond
// the reset allowance and never owed afterwards. The client's descriptor is then closed so that
// only the transfer reads the port.
asio::awaitable<Status> leave_modbus(modbus::ModbusCtx& ctx, std::uint8_t slave) {
  Status written = co_await modbus::write_register(ctx, slave, modbus::kEnterOtaRegister, 1, modbus::Policy::reset());
  if (!written) co_return written;
  QZ_DEBUG(kDfuTarget, "close modbus serial port");
  co_return co_await modbus::close_modbus_ctx(ctx);
}

// Everything after Starting: the hand into update mode, the client's port closed, the port opened
// for the transfer, the transfer started and its first command written. An error before the
// transfer has the line leaves the update for the caller to end.
asio::awaitable<Status> begin_transfer(modbus::SharedCtx::Lock& locked, std::uint8_t slave, bool frames,
                                       std::uint64_t wait_secs, ImageBytes frame_image, OtaImage ota,
                                       std::shared_ptr<DfuReporter> reporter) {
  modbus::ModbusCtx& ctx = locked.ctx();
  const std::string port_name = ctx.port_name;
  if (frames) {
    QZ_INFO(kDfuTarget, "enter OTA mode for slave[{}]", slave);
  } else {
    HandConfig::assert_modbus();
    QZ_DEBUG(kDfuTarget, "set OTA mode for slave[{}]", slave);
  }
  // The transfer changes the line's rate; the port's other clients need the Modbus one back.
  std::optional<serial::LineSettings> modbus_settings;
  if (auto read = serial::read_line_settings(ctx.client->port()->get())) modbus_settings = *read;
  if (Status left = co_await leave_modbus(ctx, slave); !left) co_return left;

  const auto ex = co_await asio::this_coro::executor;
  if (!frames) {
    QZ_INFO(kDfuTarget, "wait for device to enter OTA mode");
    if (wait_secs > 0) {
      asio::steady_timer timer(ex, std::chrono::seconds(wait_secs));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  QZ_DEBUG(kDfuTarget, "try open serial port: {}", port_name);
  auto port = serial::open_serial_stream(ex, port_name, frames ? kFrameBaud : kOtaBaud);
  if (!port) co_return std::move(port).error();

  // The reader runs before the first command goes out, so no early answer is lost. A first command
  // that cannot go out leaves the transfer without an answer: the silence limit ends it.
  const Clock::time_point started = Clock::now();
  std::vector<std::uint8_t> first;
  if (frames) {
    DfuFrameTransfer core(slave, std::move(frame_image));
    first = core.first_command();
    asio::co_spawn(ex, run_transfer(*port, std::move(core), reporter, locked.hand_over(), modbus_settings, started),
                   asio::detached);
  } else {
    first = OtaExchange::first_command();
    asio::co_spawn(
        ex, run_transfer(*port, OtaExchange(std::move(ota)), reporter, locked.hand_over(), modbus_settings, started),
        asio::detached);
  }
  co_await write_to_serial_port(std::move(*port), std::move(first), started + dfu_silence_limit());
  co_return Status{};
}

}  // namespace

Result<ImageBytes> load_frame_image(const std::string& path) {
  auto f = open_dfu_file(path, kFrameFile);
  if (!f) return std::move(f).error();
  return read_image(*f, f->size);
}

Result<OtaImage> load_ota_image(const std::string& path) {
  auto f = open_dfu_file(path, kOtaFile);
  if (!f) return std::move(f).error();
  OtaImage img;
  img.image_size = be32(f->trailer.data());
  img.ota_version = std::uint32_t(f->trailer[10]) << 8 | f->trailer[11];
  img.crc32 = be32(f->trailer.data() + 16);
  if (img.image_size == 0 || img.image_size > f->size)
    return Error(fmt::format("Invalid image size in the file trailer: {} (file size {})", img.image_size, f->size));
  // The exchange keeps the open file and reads each chunk from it when the board asks for it.
  auto file = ImageFile::open(std::move(f->fd), path, img.image_size);
  if (!file) return std::move(file).error();
  img.read = [file = *file](std::uint64_t offset, std::span<std::uint8_t> out) { return file->read(offset, out); };
  img.unchanged = [file = *file] { return file->unchanged(); };
  return img;
}

std::chrono::milliseconds dfu_silence_limit() noexcept {
  return std::chrono::milliseconds(g_silence_limit_ms.load(std::memory_order_relaxed));
}
void set_dfu_silence_limit(std::chrono::milliseconds limit) noexcept {
  g_silence_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

asio::awaitable<Status> start_dfu(const modbus::CtxHandle& handle, std::uint8_t slave, std::string path,
                                  std::uint64_t wait_secs, DfuStateCallback state_cb,
                                  DfuProgressCallback progress_cb) {
  const bool frames = HandConfig::is_modbus_v2();
  if (path.empty()) co_return Error("file path is empty");
  if (!entry_exists(path)) co_return Error("file not exists");
  // A wait whose end cannot be represented would hold the client's lock for ever.
  if (!frames && wait_secs > kMaxWaitSecs)
    co_return Error(fmt::format("wait_secs {} is over the limit of {} seconds (one day)", wait_secs, kMaxWaitSecs));

  // The file is checked (and the bootloader's image read) once, before anything is reported or
  // sent: a file that cannot serve leaves the hand in Modbus mode and the client usable.
  ImageBytes frame_image;
  OtaImage ota;
  if (Status loaded = frames ? take(load_frame_image(path), frame_image) : take(load_ota_image(path), ota); !loaded) {
    QZ_ERROR(kDfuTarget, "Error loading ota file: {}", loaded.error().message);
    co_return loaded;
  }

  // The hand first, then the line: a second update of this hand, through any client of the port,
  // waits here for the first procedure only, not for the transfer that keeps the line after it, and
  // is refused while that runs. A free entry is taken without a pause, so the update keeps its turn
  // on the line among the client's calls.
  std::shared_ptr<DeviceEntry> entry = get_or_create_device(handle->line(), slave);
  AsyncMutex::Guard entry_lock;
  if (entry->mutex.try_lock())
    entry_lock = AsyncMutex::Guard(&entry->mutex);
  else
    entry_lock = co_await entry->mutex.scoped_lock();
  const std::shared_ptr<DfuReporter> reporter = entry->device.reporter;
  const DfuState state = reporter->state();
  if (state != DfuState::Idle && state != DfuState::Completed && state != DfuState::Aborted) {
    QZ_WARN(kDfuTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", slave, state);
    co_return Error("dfu is not available");
  }
  // While the entry is held no update of this hand starts or runs: the state stays admissible.
  modbus::SharedCtx::Lock locked = co_await handle->lock();
  // Until here a cancelled call leaves hand, line and callbacks untouched. From here the update
  // goes on to its end, which the callbacks tell, whether the caller still waits or not: cut short
  // after the update-mode write, it would leave the hand in update mode with nothing to take it on.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // The transfer sets the port's rate: no client opened on the port meanwhile changes it under it.
  locked.hold_settings();
  QZ_INFO(kDfuTarget, "start_dfu for slave[{}]", slave);
  reporter->set_callbacks(std::move(state_cb), std::move(progress_cb));
  reporter->trigger_state(DfuState::Starting);
  Status begun;
  try {
    begun = co_await begin_transfer(locked, slave, frames, wait_secs, std::move(frame_image), std::move(ota), reporter);
  } catch (const std::exception& e) {
    abort_before_transfer(*reporter, e.what());
    throw;
  }
  if (!begun) abort_before_transfer(*reporter, begun.error().full_text());
  co_return begun;
}

}  // namespace qz::vorak
