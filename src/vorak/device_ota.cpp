#include "vorak/device_ota.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "serial/raw_port.h"
#include "serial/serial_stream.h"
#include "utils/fork.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/threads.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 1024;

std::atomic<std::int64_t> g_silence_limit_ms{kDfuSilenceLimit.count()};
std::atomic<std::int64_t> g_read_pause_us{0};
std::atomic<int> g_reads_paused{0};

Error os_error(int err) { return Error(std::strerror(err)); }

// Reads `len` bytes at `offset`, all of them.
Status read_at(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  if (const std::int64_t pause = g_read_pause_us.load(std::memory_order_relaxed); pause > 0) {
    g_reads_paused.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
    g_reads_paused.fetch_sub(1);
  }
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

using Clock = std::chrono::steady_clock;

// A file is read a run of blocks at a time: loading gives up between two runs once asked to, and
// a look at a changed file holds the update no longer than one run past its budget.
constexpr std::size_t kBlock = 4096;
constexpr std::uint64_t kRunBlocks = 64;
constexpr std::size_t kRun = kRunBlocks * kBlock;

// A load is given up when asked to, and when the process exits; a thread that exit gave up on
// (a read that outlasted its wait) goes no further.
bool stopped(const std::atomic<bool>* stop) noexcept {
  threads::checkpoint();
  return (stop && stop->load(std::memory_order_relaxed)) || threads::stopping();
}

// The OTA image file as the transfer reads it, chunk by chunk at the offsets the board asks for (on
// the update's thread). What it held when the update began is known by a digest of each block of
// the image, taken as the file is read through once at the start (twice when its size or times
// changed meanwhile: it is the image only if every block reads as it did), and by the file's size
// and times then. A chunk goes out only from blocks that match their digests. Before each chunk
// the size and times are looked at: once they have changed, the image is read through again ("a
// look") from where the last look stopped, until every block has been read since the latest change
// seen. A block that differs (in place, keeping its CRC, copied over) ends the update before
// another chunk goes out; a file whose image is as it was (grown, renamed over, deleted, touched,
// chmod-ed) goes on, however often. A look holds the chunk only while the checks' budget lasts
// (kImageCheckAllowance, refilled at 1 / kImageCheckShare of the time that passes): what is left
// goes on before the next chunks. So a file whose times change all the time costs the update that
// share of its time, and a change of an image too large to read through meanwhile is found a few
// chunks later, while each chunk is still sent from blocks that match. Times count to the
// nanosecond; a change within the same tick of the clock is still found by the digests once its
// chunk is due.
class ImageFile {
 public:
  static Result<std::shared_ptr<ImageFile>> open(serial::UniqueFd fd, std::string path, std::uint64_t image_size,
                                                 const std::atomic<bool>* stop) {
    auto f = std::shared_ptr<ImageFile>(new ImageFile(std::move(fd), std::move(path), image_size));
    auto before = f->stamp();
    if (!before) return std::move(before).error();
    f->digests_.reserve(f->blocks_);
    Status read = f->read_through(stop, [&f](std::uint64_t, std::uint64_t digest) {
      f->digests_.push_back(digest);
      return true;
    });
    if (!read) return std::move(read).error();
    auto after = f->stamp();
    if (!after) return std::move(after).error();
    if (*after != *before) {
      // Its size or times changed meanwhile, perhaps no more: it is read through once again, and is
      // the image only if every block reads as it did.
      bool same = true;
      read = f->read_through(stop, [&](std::uint64_t b, std::uint64_t digest) {
        return same = same && digest == f->digests_[b];
      });
      if (!read) return std::move(read).error();
      if (!same) return Error("the image file changed while it was read");
    }
    // Any change after the first look at it is looked into before the first chunk.
    f->seen_ = *after;
    f->refilled_ = Clock::now();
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
    if (Status s = read_at(fd_.get(), run_.data(), len, begin); !s) return s;
    for (std::uint64_t b = first; b <= last; ++b)
      if (digest(run_.data() + (b - first) * kBlock, block_length(b)) != digests_[b]) differs_ = true;
    std::copy_n(run_.data() + (offset - begin), out.size(), out.begin());
    return {};
  }

  // Whether the file still holds the image the update began with, as far as the checks have got:
  // every block read matched, and the size and times are as the latest look found them, or that
  // look goes on (within its budget) and finds every block it reads as it was.
  Status unchanged() {
    if (differs_) return changed();
    if (Status s = notice(); !s) return s;
    if (left_ == 0) return {};
    Clock::time_point at = Clock::now();
    budget_ = std::min<Clock::duration>(kImageCheckAllowance, budget_ + (at - refilled_) / kImageCheckShare);
    refilled_ = at;
    while (left_ > 0 && budget_ > Clock::duration::zero()) {
      const std::uint64_t n = std::min({kRunBlocks, blocks_ - cursor_, left_});
      Status read = read_run(cursor_, n, [this](std::uint64_t b, std::uint64_t digest) {
        if (digest != digests_[b]) differs_ = true;
      });
      if (!read) return read;
      if (differs_) return changed();
      cursor_ = (cursor_ + n) % blocks_;
      left_ -= n;
      // Changed again meanwhile: every block is read once more from here on.
      if (Status s = notice(); !s) return s;
      const Clock::time_point now = Clock::now();
      budget_ -= now - at;
      at = now;
    }
    return {};
  }

 private:
  // A chunk spans at most two blocks.
  static_assert(kOtaChunkSize <= kBlock);

  struct Stamp {
    off_t size;
    timespec mtime, ctime;
    bool operator==(const Stamp& o) const noexcept {
      return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
             ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };

  ImageFile(serial::UniqueFd fd, std::string path, std::uint64_t image_size)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        image_size_(image_size),
        blocks_((image_size + kBlock - 1) / kBlock),
        run_(kRun) {}

  static std::uint64_t digest(const std::uint8_t* data, std::size_t len) noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  // Reads the `n` blocks from block `first` in one run, giving the digest of each to
  // `f(index, digest)`. A run in a hole of the file reads as zeros: it is not read (a sparse file of
  // gigabytes costs no more than its data). Fails with the first block that cannot be read.
  template <class F>
  Status read_run(std::uint64_t first, std::uint64_t n, F f) {
    static const auto& zeros = *new std::vector<std::uint8_t>(kBlock);  // never destroyed: see UpdateThread
    static const std::uint64_t zero_block = digest(zeros.data(), kBlock);
    const std::uint64_t at = first * kBlock;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n * kBlock, image_size_ - at));
    if (in_hole(at, len)) {
      for (std::size_t in = 0; in < len; in += kBlock) {
        const std::size_t m = std::min(kBlock, len - in);
        f((at + in) / kBlock, m == kBlock ? zero_block : digest(zeros.data(), m));
      }
      return {};
    }
    if (!read_at(fd_.get(), run_.data(), len, at)) {
      // Block by block, to tell which one cannot be read.
      for (std::size_t in = 0; in < len; in += kBlock) {
        if (Status s = read_at(fd_.get(), run_.data() + in, std::min(kBlock, len - in), at + in); !s)
          return Error(fmt::format("cannot read the image at offset {}: {}", at + in, s.error().message));
      }
    }
    for (std::size_t in = 0; in < len; in += kBlock) f((at + in) / kBlock, digest(run_.data() + in, std::min(kBlock, len - in)));
    return {};
  }
  // Reads the image through, a run at a time, giving each block's digest to `f(index, digest)`,
  // until the run in which `f` has returned false. Gives up between two runs once `stop` is set.
  template <class F>
  Status read_through(const std::atomic<bool>* stop, F f) {
    bool more = true;
    for (std::uint64_t at = 0; at < blocks_ && more; at += kRunBlocks) {
      if (stopped(stop)) return Error("the load was given up");
      Status read = read_run(at, std::min(kRunBlocks, blocks_ - at),
                             [&](std::uint64_t b, std::uint64_t digest) { more = f(b, digest) && more; });
      if (!read) return read;
    }
    return {};
  }
  // Whether [at, at + len) lies in a hole of the file.
  bool in_hole(std::uint64_t at, std::size_t len) const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || at + len > static_cast<std::uint64_t>(st.st_size)) return false;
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
  // Looks at the file's size and times: a change starts a look, or makes the running one read every
  // block again.
  Status notice() {
    auto now = stamp();
    if (!now) return Error(fmt::format("cannot look at the image file {}: {}", path_, now.error().message));
    if (*now == seen_) return {};
    seen_ = *now;
    left_ = blocks_;
    return {};
  }
  Error changed() const { return Error(fmt::format("the image file {} changed during the update", path_)); }

  serial::UniqueFd fd_;
  std::string path_;
  std::uint64_t image_size_;
  std::uint64_t blocks_;
  std::vector<std::uint64_t> digests_;
  std::vector<std::uint8_t> run_;
  bool differs_ = false;
  Stamp seen_{};               // the size and times last seen
  std::uint64_t cursor_ = 0;   // the block the look reads next
  std::uint64_t left_ = 0;     // blocks the look has still to read; 0: none runs
  Clock::duration budget_ = kImageCheckAllowance;  // what the checks may still hold the update
  Clock::time_point refilled_;
};

Result<ImageBytes> read_image(const OpenFile& f, std::uint64_t len, const std::atomic<bool>* stop) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(len);
  for (std::uint64_t at = 0; at < len; at += kRun) {
    if (stopped(stop)) return Error("the load was given up");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, len - at));
    if (Status s = read_at(f.fd.get(), bytes->data() + at, n, at); !s) return std::move(s).error();
  }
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

// Which update a thread serves and what it does there, kept for exit: its line names the thread
// should exit give up on it, and tells of an update that reached its hand whether it stopped.
struct UpdateTag {
  UpdateTag(std::uint8_t slave, const std::string& port) : who(fmt::format("slave_id: {}, port: {}", slave, port)) {}
  const std::string who;
  std::atomic<const char*> doing{"loading its image"};
  std::atomic<bool> ended{false};  // the thread has
};

// An update that has reached its hand, listed until its end (updates_underway).
class Underway {
 public:
  explicit Underway(std::shared_ptr<const UpdateTag> tag) : tag_(std::move(tag)) {
    std::lock_guard lk(list().m);
    list().tags.push_back(tag_.get());
  }
  ~Underway() {
    std::lock_guard lk(list().m);
    std::erase(list().tags, tag_.get());
  }
  Underway(const Underway&) = delete;
  Underway& operator=(const Underway&) = delete;

  static std::vector<UpdateUnderway> all() {
    std::lock_guard lk(list().m);
    std::vector<UpdateUnderway> out;
    for (const UpdateTag* tag : list().tags) out.push_back({tag->who, !tag->ended.load()});
    return out;
  }

 private:
  struct List {
    Mutex m;
    std::vector<const UpdateTag*> tags;
  };
  // Never destroyed: exit reads it. A forked child runs none of its parent's updates: it makes its own.
  static List& list() {
    static fork::Lazy<List> lists;
    return lists.get([] { return new List(); });
  }

  std::shared_ptr<const UpdateTag> tag_;
};

// A thread of its own for one update: it loads the image and runs the transfer, so that reading a
// file on slow storage, or checking it, holds up no worker that other lines share. It ends once the
// last holder has let go of it and what was started there has ended, or when the process exits:
// exit stops it where it is (threads::stop_all), its handlers left as they are.
class UpdateThread {
 public:
  static Result<std::shared_ptr<UpdateThread>> start(std::uint8_t slave, const std::string& port) {
    auto self = std::shared_ptr<UpdateThread>(new UpdateThread(std::make_shared<UpdateTag>(slave, port)));
    threads::Label label([tag = self->tag_] {
      return fmt::format("the thread of a firmware update, {}: {}", tag->doing.load(), tag->who);
    });
    try {
      threads::spawn(std::move(label), [ctx = self->ctx_, tag = self->tag_]() mutable {
        {
          const threads::OnStop stop([&ctx] { ctx->stop(); });
          ctx->run();
        }
        ctx.reset();  // within the thread's life: the last holder destroys what was left in it
        tag->ended.store(true);
      }).detach();
    } catch (const std::system_error& e) {
      return Error(fmt::format("cannot start a thread for the update: {}", e.what()));
    }
    return self;
  }
  UpdateThread(const UpdateThread&) = delete;
  UpdateThread& operator=(const UpdateThread&) = delete;
  ~UpdateThread() { work_.reset(); }

  asio::any_io_executor executor() const { return ctx_->get_executor(); }
  const std::shared_ptr<UpdateTag>& tag() const noexcept { return tag_; }

 private:
  explicit UpdateThread(std::shared_ptr<UpdateTag> tag)
      : ctx_(std::make_shared<asio::io_context>(1)), work_(ctx_->get_executor()), tag_(std::move(tag)) {}

  std::shared_ptr<asio::io_context> ctx_;  // the thread's too: it goes when the thread ends
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<UpdateTag> tag_;
};

// The image's load, on the update's thread. It starts before the update waits for its hand and its
// line, so that the update keeps its turn there, and is waited for once it has them; a load that
// fails meanwhile ends the waits.
struct Loading {
  explicit Loading(const asio::any_io_executor& procedure) : done(procedure, 1) {}
  std::atomic<bool> stop{false};  // the procedure has given the load up
  Status status;                  // written by the load before `done`
  ImageBytes frame_image;
  OtaImage ota;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;  // a value: see AsyncMutex
  bool ended = false;  // `done` taken (by the procedure)
};

asio::awaitable<void> load_image(std::shared_ptr<Loading> l, std::string path, bool frames) {
  try {
    l->status = frames ? take(load_frame_image(path, &l->stop), l->frame_image) : take(load_ota_image(path, &l->stop), l->ota);
  } catch (const std::exception& e) {
    l->status = Error(e.what());
  }
  l->done.try_send(asio::error_code{}, true);
  co_return;
}

// The load's outcome, once it has ended.
asio::awaitable<Status> loaded(Loading& l) {
  if (!l.ended) {
    co_await l.done.async_receive(asio::use_awaitable);
    l.ended = true;
  }
  co_return l.status;
}

// Ends only when the load fails, with its error.
asio::awaitable<Error> load_failed(std::shared_ptr<Loading> l) {
  Status s = co_await loaded(*l);
  if (!s) co_return std::move(s).error();
  // The wait it raced may have ended (and cancelled this) while the load's end was taken.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  co_return Error("");
}

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> wait) {
  co_return co_await std::move(wait);
}

// What `wait` gives, or the load's error when it fails first: whichever ends first ends the other.
// Both start at once, so the wait keeps its turn. The wait must not end as it starts (take what is
// free without it): an end there would come before the other has started, and not end it.
template <class T>
asio::awaitable<std::variant<T, Error>> unless_load_fails(asio::awaitable<T> wait, std::shared_ptr<Loading> l) {
  const auto ex = co_await asio::this_coro::executor;
  auto [order, waited_error, waited, load_error, load] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, optional_of(std::move(wait)), asio::experimental::deferred),
          asio::co_spawn(ex, load_failed(std::move(l)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (waited_error) std::rethrow_exception(waited_error);
    co_return std::variant<T, Error>(std::in_place_index<0>, std::move(*waited));
  }
  if (load_error) std::rethrow_exception(load_error);
  co_return std::variant<T, Error>(std::in_place_index<1>, std::move(load));
}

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
                                   std::optional<serial::LineSettings> modbus, Clock::time_point started,
                                   std::shared_ptr<UpdateThread> thread, std::shared_ptr<Underway> underway) {
  thread->tag()->doing.store("sending its image");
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
  underway.reset();
  co_await close_port(port, modbus);
  hold.release();
  thread.reset();  // the thread ends once this has
}

// Opens the port raw at `baud` into `port`, served by the executor this runs on.
asio::awaitable<Status> open_port(std::string port_name, std::uint32_t baud, std::shared_ptr<serial::PortSlot>& port) {
  auto opened = serial::open_serial_stream(co_await asio::this_coro::executor, port_name, baud);
  if (!opened) co_return std::move(opened).error();
  port = std::move(*opened);
  co_return Status{};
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
                                       std::shared_ptr<DfuReporter> reporter, std::shared_ptr<UpdateThread> thread,
                                       std::shared_ptr<Underway> underway) {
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

  if (!frames) {
    QZ_INFO(kDfuTarget, "wait for device to enter OTA mode");
    if (wait_secs > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(wait_secs));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // The port, the transfer and the first command are the update thread's: only it touches the port.
  const auto ex = thread->executor();
  QZ_DEBUG(kDfuTarget, "try open serial port: {}", port_name);
  std::shared_ptr<serial::PortSlot> port;
  if (Status opened = co_await asio::co_spawn(ex, open_port(port_name, frames ? kFrameBaud : kOtaBaud, port),
                                              asio::use_awaitable);
      !opened)
    co_return opened;

  // The reader runs before the first command goes out, so no early answer is lost. A first command
  // that cannot go out leaves the transfer without an answer: the silence limit ends it.
  const Clock::time_point started = Clock::now();
  std::vector<std::uint8_t> first;
  if (frames) {
    DfuFrameTransfer core(slave, std::move(frame_image));
    first = core.first_command();
    asio::co_spawn(ex,
                   run_transfer(port, std::move(core), reporter, locked.hand_over(), modbus_settings, started, thread,
                                std::move(underway)),
                   asio::detached);
  } else {
    first = OtaExchange::first_command();
    asio::co_spawn(ex,
                   run_transfer(port, OtaExchange(std::move(ota)), reporter, locked.hand_over(), modbus_settings,
                                started, thread, std::move(underway)),
                   asio::detached);
  }
  co_await asio::co_spawn(ex, write_to_serial_port(std::move(port), std::move(first), started + dfu_silence_limit()),
                          asio::use_awaitable);
  co_return Status{};
}

}  // namespace

std::vector<UpdateUnderway> updates_underway() { return Underway::all(); }

Result<ImageBytes> load_frame_image(const std::string& path, const std::atomic<bool>* stop) {
  auto f = open_dfu_file(path, kFrameFile);
  if (!f) return std::move(f).error();
  return read_image(*f, f->size, stop);
}

Result<OtaImage> load_ota_image(const std::string& path, const std::atomic<bool>* stop) {
  auto f = open_dfu_file(path, kOtaFile);
  if (!f) return std::move(f).error();
  OtaImage img;
  img.image_size = be32(f->trailer.data());
  img.ota_version = std::uint32_t(f->trailer[10]) << 8 | f->trailer[11];
  img.crc32 = be32(f->trailer.data() + 16);
  if (img.image_size == 0 || img.image_size > f->size)
    return Error(fmt::format("Invalid image size in the file trailer: {} (file size {})", img.image_size, f->size));
  // The exchange keeps the open file and reads each chunk from it when the board asks for it.
  auto file = ImageFile::open(std::move(f->fd), path, img.image_size, stop);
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

void set_image_read_pause(std::chrono::microseconds pause) noexcept {
  g_read_pause_us.store(pause.count(), std::memory_order_relaxed);
}

int image_reads_paused() noexcept { return g_reads_paused.load(); }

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
  // sent: a file that cannot serve leaves the hand in Modbus mode and the client usable. It is read
  // on the update's thread, meanwhile this call takes its turn for the hand and the line.
  const auto load_error = [](Error e) {
    QZ_ERROR(kDfuTarget, "Error loading ota file: {}", e.message);
    return e;
  };
  auto thread = UpdateThread::start(slave, handle->port_name());
  if (!thread) co_return load_error(std::move(thread).error());
  const auto loading = std::make_shared<Loading>(co_await asio::this_coro::executor);
  asio::co_spawn((*thread)->executor(), load_image(loading, path, frames), asio::detached);
  // However this call ends, the load has nothing more to do for it then.
  struct GiveUp {
    Loading& l;
    ~GiveUp() { l.stop.store(true); }
  } give_up{*loading};

  // The hand first, then the line: a second update of this hand, through any client of the port,
  // waits here for the first procedure only, not for the transfer that keeps the line after it, and
  // is refused while that runs. A free entry is taken without a pause, so the update keeps its turn
  // on the line among the client's calls.
  std::shared_ptr<DeviceEntry> entry = get_or_create_device(handle->line(), slave);
  AsyncMutex::Guard entry_lock;
  if (entry->mutex.try_lock()) {
    entry_lock = AsyncMutex::Guard(&entry->mutex);
  } else {
    auto got = co_await unless_load_fails(entry->mutex.scoped_lock(), loading);
    if (got.index() == 1) co_return load_error(std::get<1>(std::move(got)));
    entry_lock = std::get<0>(std::move(got));
  }
  const std::shared_ptr<DfuReporter> reporter = entry->device.reporter;
  const DfuState state = reporter->state();
  if (state != DfuState::Idle && state != DfuState::Completed && state != DfuState::Aborted) {
    if (Status s = co_await loaded(*loading); !s) co_return load_error(std::move(s).error());
    QZ_WARN(kDfuTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", slave, state);
    co_return Error("dfu is not available");
  }
  // While the entry is held no update of this hand starts or runs: the state stays admissible.
  std::optional<modbus::SharedCtx::Lock> locked = handle->lock_now();
  if (!locked) {
    auto got = co_await unless_load_fails(handle->lock(), loading);
    if (got.index() == 1) co_return load_error(std::get<1>(std::move(got)));
    locked.emplace(std::get<0>(std::move(got)));
  }
  if (Status s = co_await loaded(*loading); !s) co_return load_error(std::move(s).error());
  // Until here a cancelled call leaves hand, line and callbacks untouched. From here the update
  // goes on to its end, which the callbacks tell, whether the caller still waits or not: cut short
  // after the update-mode write, it would leave the hand in update mode with nothing to take it on.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // The transfer sets the port's rate: no client opened on the port meanwhile changes it under it.
  locked->hold_settings();
  QZ_INFO(kDfuTarget, "start_dfu for slave[{}]", slave);
  reporter->set_callbacks(std::move(state_cb), std::move(progress_cb));
  auto underway = std::make_shared<Underway>((*thread)->tag());
  reporter->trigger_state(DfuState::Starting);
  Status begun;
  try {
    begun = co_await begin_transfer(*locked, slave, frames, wait_secs, std::move(loading->frame_image),
                                    std::move(loading->ota), reporter, std::move(*thread), std::move(underway));
  } catch (const std::exception& e) {
    abort_before_transfer(*reporter, e.what());
    throw;
  }
  if (!begun) abort_before_transfer(*reporter, begun.error().full_text());
  co_return begun;
}

}  // namespace qz::vorak
