// The update procedure on a real descriptor: a hand on a pseudo-terminal answers the update-mode
// write over Modbus, then speaks its bootloader; and the firmware files the procedure accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "serial/raw_port.h"
#include "support/co_run.h"
#include "support/log_capture.h"
#include "support/pty_responder.h"
#include "utils/runtime.h"
#include "vorak/config.h"
#include "vorak/device_ota.h"

namespace qz::vorak {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path temp_file(const std::string& name, const Bytes& content) {
  const fs::path p = fs::temp_directory_path() / ("qz_dfu_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  return p;
}

TEST(DfuFiles, TrailerGivesSizeVersionAndCrc) {
  Bytes file(600, 0xEE);
  const Bytes trailer{0x00, 0x00, 0x01, 0x00, 9, 9, 9, 9, 9, 9, 0x00, 0x05, 9, 9, 9, 9, 0x00, 0x00, 0xAB, 0xCD};
  std::copy(trailer.begin(), trailer.end(), file.end() - 20);
  const fs::path p = temp_file("trailer", file);
  auto img = load_ota_image(p.string());
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->image_size, 256u);
  EXPECT_EQ(img->ota_version, 5u);
  EXPECT_EQ(img->crc32, 0xABCDu);
  Bytes image(256);
  ASSERT_TRUE(img->read(0, image));
  EXPECT_EQ(image, Bytes(256, 0xEE));
  fs::remove(p);
}

TEST(DfuFiles, RefusedFiles) {
  struct Case {
    const char* name;
    std::size_t size;
    bool ota;
    std::string error;
  };
  const Case cases[] = {
      {"bootloader_smallest_minus_one", 60, false, "File size too small"},
      {"ota_smallest_minus_one", 512, true, "File size too small"},
      // The trailer's size field is zero here: nothing to send.
      {"ota_size_zero", 513, true, "Invalid image size in the file trailer: 0 (file size 513)"},
      {"bootloader_16_mib", std::size_t{1} << 24, false,
       "File size too large: 16777216 bytes, the bootloader takes at most 16777215"},
      // The exchange's sizes are 32-bit: 16 MiB is no bound there (this file only lacks a trailer).
      {"ota_16_mib", std::size_t{1} << 24, true, "Invalid image size in the file trailer: 0 (file size 16777216)"},
      {"ota_4_gib", std::size_t{1} << 32, true,
       "File size too large: 4294967296 bytes, the OTA exchange takes at most 4294967295"},
  };
  for (const Case& c : cases) {
    const fs::path p = temp_file(c.name, {});
    fs::resize_file(p, c.size);
    std::string error = "loaded";
    if (c.ota) {
      if (auto r = load_ota_image(p.string()); !r) error = r.error().message;
    } else {
      if (auto r = load_frame_image(p.string()); !r) error = r.error().message;
    }
    EXPECT_EQ(error, c.error) << c.name;
    fs::remove(p);
  }
  EXPECT_EQ(load_frame_image("/nonexistent/fw.bin").error().message, "No such file or directory");
}

// An OTA image file changed after it was loaded, once a first chunk had been read: the next chunk
// is read, then the file is asked whether it still holds the image that was loaded. One whose image
// is as it was goes on, however its size and times changed and however often.
TEST(DfuFiles, OtaImageChangedAfterItWasLoaded) {
  Bytes file(10'000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const Bytes trailer{0x00, 0x00, 0x26, 0xFC, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};  // 9980 bytes
  std::copy(trailer.begin(), trailer.end(), file.end() - 20);
  const auto write_at = [](const fs::path& p, std::size_t at, const Bytes& bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  const auto touch = [](const fs::path& p, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    int looks;  // how often the file is touched and asked after the change
    std::string error;  // of the last look; empty: unchanged
  };
  const std::string changed = "the image file {} changed during the update";
  const Case cases[] = {
      {"byte_past_the_chunks_read", [&](const fs::path& p) { write_at(p, 9000, {0x00}); }, 1, changed},
      {"byte_in_the_next_chunk", [&](const fs::path& p) { write_at(p, 600, {0x00}); }, 1, changed},
      {"same_bytes_written_again", [&](const fs::path& p) { write_at(p, 0, file); }, 1, ""},
      {"grown", [&](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }, 1, ""},
      {"trailer_cut_off", [](const fs::path& p) { fs::resize_file(p, 9980); }, 1, ""},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 5000); }, 1,
       "cannot read the image at offset 4096: unexpected end of file"},
      {"touched_forty_times", [](const fs::path&) {}, 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = temp_file(c.name, file);
    auto img = load_ota_image(p.string());
    ASSERT_TRUE(img) << img.error().message;
    Bytes chunk(499);
    ASSERT_TRUE(img->read(0, chunk));
    ASSERT_TRUE(img->unchanged());
    Status last;
    c.change(p);
    for (int look = 0; look < c.looks; ++look) {
      touch(p, 2000 + look);  // times of their own each time, even within one tick of the clock
      ASSERT_TRUE(img->read(499, chunk));
      last = img->unchanged();
    }
    EXPECT_EQ(last ? std::string() : last.error().message, fmt::format(fmt::runtime(c.error), p.string()));
    fs::remove(p);
  }
}

// A file changed while it is first read (each read takes 50 ms here: its trailer, then 16 runs): one whose
// times changed is read through once more and loads; one whose bytes changed where the load had read
// them already does not.
TEST(DfuFiles, OtaImageChangedWhileItIsLoaded) {
  constexpr std::uint32_t kImage = 16 * 256 * 1024;
  Bytes file(kImage + 20, 0x5A);
  file[kImage] = kImage >> 24, file[kImage + 1] = (kImage >> 16) & 0xFF, file[kImage + 2] = 0, file[kImage + 3] = 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string error;  // empty: loaded
  };
  const Case cases[] = {
      {"touched", [](const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now()); }, ""},
      {"byte_already_read", [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.put(0x00);
       }, "the image file changed while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = temp_file(c.name, file);
    set_image_read_pause(std::chrono::milliseconds(50));
    std::thread changer([&] {  // once block 0 is read (at about 100 ms), well before the first read ends
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      c.change(p);
    });
    auto img = load_ota_image(p.string());
    changer.join();
    set_image_read_pause(std::chrono::microseconds(0));
    EXPECT_EQ(img ? std::string() : img.error().message, c.error);
    if (img) {
      Bytes chunk(499);
      EXPECT_TRUE(img->read(0, chunk));
      EXPECT_TRUE(img->unchanged());
    }
    fs::remove(p);
  }
}

// On slow storage (each read takes 50 ms), a look through a changed file of 32 runs of reads takes
// longer than the checks' allowance: it holds the chunk no longer than that, goes on over the chunks
// that follow, and finds the block that differs there; a chunk that reads that block finds it at once.
TEST(DfuFiles, ALookLongerThanItsAllowanceGoesOnOverTheNextChunks) {
  constexpr std::size_t kRunBytes = 256 * 1024;
  constexpr std::uint32_t kImage = 32 * kRunBytes;
  Bytes file(kImage + 20);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  file[kImage] = kImage >> 24, file[kImage + 1] = (kImage >> 16) & 0xFF, file[kImage + 2] = (kImage >> 8) & 0xFF;
  file[kImage + 3] = kImage & 0xFF;
  struct Case {
    const char* name;
    std::size_t changed_at;
    std::uint64_t chunk_at;  // of the chunks that follow
    bool at_once;            // found by the first of them
  };
  const Case cases[] = {
      {"found_by_the_look", 28 * kRunBytes + 7, 0, false},
      {"found_by_its_chunk", 30 * kRunBytes + 7, 30 * kRunBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = temp_file(c.name, file);
    auto img = load_ota_image(p.string());
    ASSERT_TRUE(img) << img.error().message;
    set_image_read_pause(std::chrono::milliseconds(50));
    {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(c.changed_at));
      f.put(static_cast<char>(~file[c.changed_at]));
    }
    Bytes chunk(499);
    ASSERT_TRUE(img->read(0, chunk));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(img->unchanged());  // the allowance was spent before the block that differs
    EXPECT_LT(std::chrono::steady_clock::now() - before, kImageCheckAllowance + std::chrono::milliseconds(500));
    Status last;
    int chunks = 0;
    while (last && chunks < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(img->read(c.chunk_at, chunk));
      last = img->unchanged();
      ++chunks;
    }
    set_image_read_pause(std::chrono::microseconds(0));
    EXPECT_EQ(chunks == 1, c.at_once);
    EXPECT_EQ(last ? std::string() : last.error().message,
              fmt::format("the image file {} changed during the update", p.string()));
    fs::remove(p);
  }
}

// A hand is its port and its slave id: every client of the port reaches the same entry, through
// whichever line the process has on the port; the entry is let go of once nothing can reach it.
TEST(DfuRegistry, AHandIsItsPortAndSlaveId) {
  testing::PtyResponder port, other_port;
  const auto ex = bridge_runtime().executor();
  auto open = [&](const std::string& path) {
    auto ctx = modbus::open_modbus_ctx(ex, path, 115200, 1);
    EXPECT_TRUE(ctx);
    return modbus::make_ctx_handle(std::move(*ctx));
  };
  auto a = open(port.path());
  auto b = open(port.path());
  auto c = open(other_port.path());
  const auto entry = get_or_create_device(a->line(), 7);
  EXPECT_EQ(get_or_create_device(b->line(), 7), entry);
  EXPECT_NE(get_or_create_device(a->line(), 8), entry);
  EXPECT_NE(get_or_create_device(c->line(), 7), entry);

  entry->device.reporter->trigger_state(DfuState::Completed);
  const std::weak_ptr<DeviceEntry> held = entry;
  a.reset();
  b.reset();
  get_or_create_device(c->line(), 7);  // looks the registry over: the first port's line has gone
  EXPECT_EQ(held.use_count(), 1);       // only `entry` here holds it now
  auto again = open(port.path());
  EXPECT_EQ(get_or_create_device(again->line(), 7)->device.reporter->state(), DfuState::Idle);
}

// Two threads report a state at once, round after round, each alternating between two states of
// its own: no report repeats the state held, so each is delivered once, and a round's two reports
// arrived out of order exactly when the last delivered is not the state held.
TEST(DfuReporter, StatesReportedAtOnceArriveInTheOrderTheyWereSet) {
  constexpr int kRounds = 20000;
  constexpr DfuState kStates[2][2] = {{DfuState::Starting, DfuState::Transfer},
                                      {DfuState::Started, DfuState::Completed}};
  DfuReporter reporter;
  std::vector<DfuState> delivered;  // the reporter delivers one report at a time
  reporter.set_callbacks([&](DfuState state) { delivered.push_back(state); }, nullptr);
  int stale_rounds = 0;  // the last delivered is not the state held
  std::barrier round(2, [&]() noexcept {
    if (delivered.empty() || delivered.back() != reporter.state()) ++stale_rounds;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        reporter.trigger_state(kStates[t][i % 2]);
        round.arrive_and_wait();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stale_rounds, 0);
  EXPECT_EQ(delivered.size(), std::size_t{2 * kRounds});
}

// A V2 hand on a pty: answers the update-mode write, then its bootloader until the update ends;
// `quiet_after` data chunks, then it answers nothing more. With `burst`, it answers its first chunk
// by asking for the next `burst` chunks at once, and then reads nothing more.
class BootloaderHand {
 public:
  explicit BootloaderHand(int quiet_after = -1, int burst = 0) : quiet_after_(quiet_after), burst_(burst) {
    int slave = -1;
    char name[128];
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::close(slave);  // only the code under test holds the port open
    thread_ = std::thread([this] { run(); });
  }
  ~BootloaderHand() {
    stop_ = true;
    thread_.join();
    ::close(master_);
  }
  const std::string& path() const { return path_; }
  Bytes image() {
    std::lock_guard lk(m_);
    return image_;
  }
  // What reached the hand's side of the line and was not read, once it has stopped reading.
  std::size_t unread() {
    std::size_t n = 0;
    std::uint8_t tmp[4096];
    for (pollfd p{master_, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
      const ssize_t got = ::read(master_, tmp, sizeof tmp);
      if (got <= 0) break;
      n += std::size_t(got);
    }
    return n;
  }

 private:
  void send(Bytes data) {
    data[1] = slave_;
    std::uint8_t s = 0;
    for (std::uint8_t b : data) s = static_cast<std::uint8_t>(s + b);
    data.push_back(s);
    (void)!::write(master_, data.data(), data.size());
  }

  void run() {
    Bytes buf;
    bool modbus = true;
    int chunks = 0;
    while (!stop_) {
      if (stopped_reading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t tmp[512];
      const ssize_t n = ::read(master_, tmp, sizeof tmp);
      if (n <= 0) continue;  // EIO while no one holds the port open
      buf.insert(buf.end(), tmp, tmp + n);
      if (modbus) {
        if (buf.size() < 8) continue;
        // The write of 1 to register 900; the echo is its reply.
        if (Bytes(buf.begin() + 1, buf.begin() + 6) == Bytes{0x06, 0x03, 0x84, 0x00, 0x01}) {
          slave_ = buf[0];
          (void)!::write(master_, buf.data(), 8);
          modbus = false;
        }
        buf.erase(buf.begin(), buf.begin() + 8);
        continue;
      }
      while (buf.size() >= 3 && buf.size() >= buf[2] + 4u) {
        const Bytes f(buf.begin(), buf.begin() + buf[2] + 4);
        buf.erase(buf.begin(), buf.begin() + f.size());
        if (quiet_after_ >= 0 && chunks > quiet_after_) continue;
        switch (f[3]) {
          case 0xF0: send({0xA5, 0x01, 0x07, 0xF0, 1, 0, 0, 1, 0, 0}); break;
          case 0xF1: {
            std::lock_guard lk(m_);
            image_.assign(std::size_t(f[4]) << 16 | f[5] << 8 | f[6], 0);
            send({0xA5, 0x01, 0x02, 0xF1, 0x00});
            break;
          }
          case 0xF2: {
            ++chunks;
            const std::size_t offset = std::size_t(f[4]) << 16 | f[5] << 8 | f[6];
            const std::size_t len = f.size() - 8;
            {
              std::lock_guard lk(m_);
              std::copy(f.begin() + 7, f.end() - 1, image_.begin() + static_cast<std::ptrdiff_t>(offset));
            }
            const std::size_t next = offset + len;
            if (quiet_after_ >= 0 && chunks > quiet_after_) break;
            for (std::size_t k = 0; k < std::size_t(std::max(burst_, 1)); ++k) {
              const std::size_t at = next + k * len;
              send({0xA5, 0x01, 0x04, 0xF2, std::uint8_t(at >> 16), std::uint8_t(at >> 8), std::uint8_t(at)});
            }
            stopped_reading_ = burst_ > 0;
            break;
          }
          case 0xF3: send({0xA5, 0x01, 0x02, 0xF3, 0x00}); break;
        }
      }
    }
  }

  int master_ = -1;
  std::uint8_t slave_ = 0;
  std::string path_;
  int quiet_after_;
  int burst_;
  std::atomic<bool> stopped_reading_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  Bytes image_;
};

// Descriptors of this process open on `path`.
int open_descriptors(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  std::vector<DfuState> states;
  std::vector<float> progress;
  bool wait_end(std::chrono::seconds within) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, within, [&] {
      return !states.empty() && (states.back() == DfuState::Completed || states.back() == DfuState::Aborted);
    });
  }
};

class DfuProcedure : public ::testing::Test {
 protected:
  void SetUp() override { HandConfig::store(VorakFirmwareType::V2Standard); }
  void TearDown() override {
    HandConfig::store(VorakFirmwareType::V1Touch);
    set_dfu_silence_limit(kDfuSilenceLimit);
  }

  Status update(const std::string& port, std::uint8_t slave, const fs::path& file, Outcome& out) {
    auto ctx = modbus::open_modbus_ctx(bridge_runtime().executor(), port, 115200, slave);
    if (!ctx) return std::move(ctx).error();
    line_ = ctx->client->line();
    auto handle = modbus::make_ctx_handle(std::move(*ctx));
    auto state_cb = [&out](DfuState s) {
      std::lock_guard lk(out.m);
      out.states.push_back(s);
      out.cv.notify_all();
    };
    auto progress_cb = [&out](float p) {
      std::lock_guard lk(out.m);
      out.progress.push_back(p);
    };
    const auto ex = handle->executor();  // the line's: a port whose line outlives an earlier test keeps its worker
    return testing::co_run(ex, [](modbus::CtxHandle handle, std::uint8_t slave, std::string file, DfuStateCallback s,
                                  DfuProgressCallback p) -> asio::awaitable<Status> {
      co_return co_await start_dfu(handle, slave, std::move(file), 0, std::move(s), std::move(p));
    }(std::move(handle), slave, file.string(), state_cb, progress_cb));
  }

  std::shared_ptr<modbus::Line> line_;  // of the latest update
};

TEST_F(DfuProcedure, UpdatesTheHandAndReleasesThePort) {
  BootloaderHand hand;
  Bytes image(1000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  const fs::path file = temp_file("full", image);
  Outcome out;
  ASSERT_TRUE(update(hand.path(), 41, file, out));
  ASSERT_TRUE(out.wait_end(std::chrono::seconds(10)));
  EXPECT_EQ(out.states, (std::vector<DfuState>{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Completed}));
  EXPECT_EQ(out.progress.size(), 16u);  // chunks 2 to 17 of 17
  EXPECT_EQ(hand.image(), image);
  // The Modbus line and the transfer's line are both closed once the transfer has ended.
  for (int i = 0; i < 200 && open_descriptors(hand.path()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_descriptors(hand.path()), 0);
  // The registry entry followed the transfer: the slave may be updated again.
  EXPECT_EQ(get_or_create_device(line_, 41)->device.reporter->state(), DfuState::Completed);
  fs::remove(file);
}

TEST_F(DfuProcedure, SilentHandAbortsAtTheLimitAndReleasesThePort) {
  set_dfu_silence_limit(std::chrono::milliseconds(300));
  BootloaderHand hand(2);
  const fs::path file = temp_file("silent", Bytes(1000, 0x5A));
  Outcome out;
  ASSERT_TRUE(update(hand.path(), 42, file, out));
  ASSERT_TRUE(out.wait_end(std::chrono::seconds(10)));
  EXPECT_EQ(out.states.back(), DfuState::Aborted);
  for (int i = 0; i < 200 && open_descriptors(hand.path()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_descriptors(hand.path()), 0);
  EXPECT_EQ(get_or_create_device(line_, 42)->device.reporter->state(), DfuState::Aborted);
  fs::remove(file);
}

// A write the hand does not take ends the update at the limit; what the port still held of the
// update is dropped (the hand's side of a pseudo-terminal keeps at most 4096 bytes it had taken in)
// and the port is let go of.
TEST_F(DfuProcedure, HandThatStopsReadingAbortsAtTheLimitAndTheUnwrittenBytesAreDropped) {
  set_dfu_silence_limit(std::chrono::milliseconds(300));
  BootloaderHand hand(-1, 1000);
  const fs::path file = temp_file("stops_reading", Bytes(60'000, 0x5A));
  Outcome out;
  testing::logs().clear();
  ASSERT_TRUE(update(hand.path(), 45, file, out));
  ASSERT_TRUE(out.wait_end(std::chrono::seconds(10)));
  EXPECT_EQ(out.states.back(), DfuState::Aborted);
  bool recorded = false;
  for (const auto& r : testing::logs().take())
    recorded |= r.level == log::Level::Error && r.message == "DFU aborted: a write to the hand did not go out within 300 ms";
  EXPECT_TRUE(recorded);
  for (int i = 0; i < 200 && open_descriptors(hand.path()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_descriptors(hand.path()), 0);
  EXPECT_LE(hand.unread(), 4096u);
  fs::remove(file);
}

TEST_F(DfuProcedure, FailureAfterStartingIsReportedAsAborted) {
  // The update-mode write goes out (its silence counts as success), then reopening the port raw fails.
  testing::PtyResponder responder;
  const fs::path file = temp_file("refused", Bytes(100, 1));
  Outcome out;
  auto ctx = modbus::open_modbus_ctx(bridge_runtime().executor(), responder.path(), 115200, 43);
  ASSERT_TRUE(ctx);
  std::string missing = "/nonexistent/tty";
  ctx->port_name = missing;  // the raw reopen fails
  auto handle = modbus::make_ctx_handle(std::move(*ctx));
  const auto ex = handle->executor();
  testing::logs().clear();
  Status s = testing::co_run(ex, [&]() -> asio::awaitable<Status> {
    co_return co_await start_dfu(handle, 43, file.string(), 0,
                                 [&](DfuState st) {
                                   std::lock_guard lk(out.m);
                                   out.states.push_back(st);
                                 },
                                 {});
  }());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No such file or directory");
  EXPECT_EQ(out.states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
  std::vector<std::string> errors;
  for (const auto& r : testing::logs().take())
    if (r.level == log::Level::Error) errors.push_back(r.message);
  EXPECT_EQ(errors, std::vector<std::string>{"DFU aborted: No such file or directory"});
  fs::remove(file);
}

// Another client of the port gets the line only once the transfer has ended (reported, its port
// closed, the line's settings back), whether it completes or goes silent; a call of the updating
// client that waits behind the update goes ahead without the line as soon as the update has started.
TEST_F(DfuProcedure, TransferHoldsTheLineUntilItHasEnded) {
  set_dfu_silence_limit(std::chrono::milliseconds(1000));
  for (int quiet_after : {-1, 2}) {
    SCOPED_TRACE(quiet_after);
    BootloaderHand hand(quiet_after);
    const fs::path file = temp_file("held", Bytes(1000, 0x3C));
    auto opened_a = modbus::open_modbus_ctx(bridge_runtime().executor(), hand.path(), 115200, 44);
    auto opened_b = modbus::open_modbus_ctx(bridge_runtime().executor(), hand.path(), 115200, 44);
    ASSERT_TRUE(opened_a && opened_b);
    const int fd_b = opened_b->client->port()->get();
    auto a = modbus::make_ctx_handle(std::move(*opened_a));
    auto b = modbus::make_ctx_handle(std::move(*opened_b));
    const auto ex = a->executor();  // the line's worker, which serves every client of the port
    auto modbus_settings = serial::read_line_settings(fd_b);
    ASSERT_TRUE(modbus_settings);
    auto settings_are_modbus = [&] {
      auto now = serial::read_line_settings(fd_b);
      return now && std::memcmp(now->bytes, modbus_settings->bytes, sizeof now->bytes) == 0;
    };

    Outcome out;
    auto ended = [&out] {
      std::lock_guard lk(out.m);
      return !out.states.empty() && (out.states.back() == DfuState::Completed || out.states.back() == DfuState::Aborted);
    };
    struct Seen {
      bool held = false;
      bool ended = false;
      bool modbus_settings = false;
      int descriptors = -1;
    };
    std::promise<Seen> own, other;
    // Spawned in this order on the line's worker: the update takes the line, the two waits queue.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await start_dfu(a, 44, file.string(), 0, [&out](DfuState s) {
        std::lock_guard lk(out.m);
        out.states.push_back(s);
        out.cv.notify_all();
      }, {});
    }, asio::detached);
    // Each lock ends before its result is handed over: the test then drops the clients it holds.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      Seen seen;
      {
        auto locked = co_await a->lock();
        seen = {locked.holds_line(), ended(), settings_are_modbus()};
      }
      own.set_value(seen);
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      Seen seen;
      {
        auto locked = co_await b->lock();
        seen = {locked.holds_line(), ended(), settings_are_modbus(), open_descriptors(hand.path())};
      }
      other.set_value(seen);
    }, asio::detached);

    auto own_seen = own.get_future();
    ASSERT_EQ(own_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Seen mine = own_seen.get();
    EXPECT_FALSE(mine.held);
    EXPECT_FALSE(mine.ended);
    EXPECT_FALSE(mine.modbus_settings);  // the transfer runs at its own rate
    auto other_seen = other.get_future();
    ASSERT_EQ(other_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Seen theirs = other_seen.get();
    EXPECT_TRUE(theirs.held);
    EXPECT_TRUE(theirs.ended);
    EXPECT_TRUE(theirs.modbus_settings);
    EXPECT_EQ(theirs.descriptors, 1);  // its own: the updating client's and the transfer's are closed
    EXPECT_EQ(out.states.back(), quiet_after < 0 ? DfuState::Completed : DfuState::Aborted);
    fs::remove(file);
  }
}

}  // namespace
}  // namespace qz::vorak
