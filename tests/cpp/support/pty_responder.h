// A Modbus RTU slave on a pseudo-terminal for tests: a register model for any set of slave ids,
// every received frame kept for inspection, and faults to inject per request (silence, a late
// reply, noise before the reply, a truncated reply, an exception reply). It answers one request at
// a time, as a device on a serial line does, so a delayed reply delays the ones queued behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace qz::testing {

using Bytes = std::vector<std::uint8_t>;

// One injected misbehaviour for a single request: delay is read only for Late and code only for
// Exception. A fault is taken from the queue only by a request whose slave id is served, so
// requests to other ids never use one up.
struct Fault {
  enum class Kind { Silence, Late, Noise, Truncate, Exception } kind;
  std::chrono::milliseconds delay{0};  // Late
  std::uint8_t code = 2;               // Exception
};

// The Modbus RTU CRC-16: start 0xFFFF, reflected polynomial 0xA001, no final xor, computed here
// without the library's own CRC code.
inline std::uint16_t slave_crc(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// Modbus RTU sends the CRC low byte first, which is the order take_frame checks.
inline void with_crc(Bytes& b) {
  const std::uint16_t c = slave_crc(b.data(), b.size());
  b.push_back(static_cast<std::uint8_t>(c & 0xFF));
  b.push_back(static_cast<std::uint8_t>(c >> 8));
}

// Every field below thread_ is shared with the responder thread and guarded by m_; cv_ wakes both
// waiters on requests and a pause that must end at shutdown.
class PtyResponder {
 public:
  PtyResponder() {
    char name[128];
    // The slave side stays open for the responder's life; the client opens path_ on its own.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    // Raw mode on the slave keeps the line discipline from echoing or translating bytes such as
    // CR, so frames pass unchanged.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The thread starts last, once both descriptors and the non-blocking master are ready.
    thread_ = std::thread([this] { run(); });
  }
  PtyResponder(const PtyResponder&) = delete;
  PtyResponder& operator=(const PtyResponder&) = delete;
  // stop_ is set under the lock and cv_ notified, so a pause ends at once and run sees it within
  // one 5 ms poll; the join comes before the descriptors are closed.
  ~PtyResponder() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }

  const std::string& path() const { return path_; }

  // Requests to ids outside this set are recorded and passed to the hook but never answered.
  void set_slaves(std::set<std::uint8_t> ids) {
    std::lock_guard lk(m_);
    slaves_ = std::move(ids);
  }
  void set_holding(std::uint16_t address, const std::vector<std::uint16_t>& words) { set(holding_, address, words); }
  void set_input(std::uint16_t address, const std::vector<std::uint16_t>& words) { set(input_, address, words); }
  // nullopt when the address was never set nor written by a request.
  std::optional<std::uint16_t> holding(std::uint16_t address) {
    std::lock_guard lk(m_);
    auto it = holding_.find(address);
    if (it == holding_.end()) return std::nullopt;
    return it->second;
  }
  // Faults apply to the following requests, one each, in order.
  void push_fault(Fault f) {
    std::lock_guard lk(m_);
    faults_.push_back(f);
  }
  // Time the device takes for every request.
  void set_processing(std::chrono::milliseconds d) {
    std::lock_guard lk(m_);
    processing_ = d;
  }
  // Called with each request before it is answered, on the responder's thread.
  void on_request(std::function<void(const Bytes&)> hook) {
    std::lock_guard lk(m_);
    hook_ = std::move(hook);
  }

  // A copy, in arrival order, with CRCs, including frames to unserved ids.
  std::vector<Bytes> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard lk(m_);
    requests_.clear();
  }
  // handle notifies after each recorded request; false when fewer than n arrived in time.
  bool wait_requests(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, within, [&] { return requests_.size() >= n; });
  }

 private:
  void set(std::map<std::uint16_t, std::uint16_t>& regs, std::uint16_t address, const std::vector<std::uint16_t>& words) {
    std::lock_guard lk(m_);
    // Consecutive addresses; address + i wraps around at 0xFFFF through the cast.
    for (std::size_t i = 0; i < words.size(); ++i) regs[static_cast<std::uint16_t>(address + i)] = words[i];
  }

  // Sleeps unless the responder is stopped meanwhile.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, d, [&] { return stop_; });
  }

  // in keeps bytes across reads, since one request may arrive split over several reads.
  void run() {
    Bytes in;
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (stop_) return;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t chunk[512];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      in.insert(in.end(), chunk, chunk + n);
      while (auto frame = take_frame(in)) handle(*frame);
    }
  }

  // Length follows the function code: 0x03, 0x04 and 0x06 are 8 bytes (id, code, two words, CRC);
  // 0x10 is 9 + the byte count at offset 6, so writing 2 registers gives 9 + 4 = 13. An unknown
  // code or a bad CRC drops one byte and tries again; nullopt waits for more input.
  static std::optional<Bytes> take_frame(Bytes& in) {
    while (in.size() >= 2) {
      std::size_t len = 0;
      switch (in[1]) {
        case 0x03: case 0x04: case 0x06: len = 8; break;
        case 0x10:
          if (in.size() < 7) return std::nullopt;
          len = 9 + in[6];
          break;
        default: in.erase(in.begin()); continue;
      }
      if (in.size() < len) return std::nullopt;
      if (slave_crc(in.data(), len - 2) != (in[len - 2] | (in[len - 1] << 8))) {
        in.erase(in.begin());
        continue;
      }
      Bytes frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      return frame;
    }
    return std::nullopt;
  }

  // State is copied under the lock and the work done outside it, so the hook, the delays and
  // answer, which takes m_ itself, run unlocked.
  void handle(const Bytes& req) {
    std::optional<Fault> fault;
    std::function<void(const Bytes&)> hook;
    std::chrono::milliseconds processing{};
    bool addressed = false;
    {
      std::lock_guard lk(m_);
      requests_.push_back(req);
      addressed = slaves_.count(req[0]) > 0;
      if (addressed && !faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
      hook = hook_;
      processing = processing_;
    }
    cv_.notify_all();
    if (hook) hook(req);
    if (!addressed) return;
    // The processing time is spent before any fault, so Late adds its delay on top of it.
    if (processing.count() > 0) pause(processing);
    if (fault && fault->kind == Fault::Kind::Silence) return;
    Bytes reply = fault && fault->kind == Fault::Kind::Exception ? exception_reply(req, fault->code) : answer(req);
    if (fault && fault->kind == Fault::Kind::Late) pause(fault->delay);
    // Noise puts four bytes before the reply, the last two matching the request's id and code.
    if (fault && fault->kind == Fault::Kind::Noise) reply.insert(reply.begin(), {0x00, 0xFF, req[0], req[1]});
    // Cutting 3 bytes removes the CRC and the last byte before it.
    if (fault && fault->kind == Fault::Kind::Truncate) reply.resize(reply.size() - 3);
    send(reply);
  }

  // The request's function code with its high bit set, then the exception code.
  static Bytes exception_reply(const Bytes& req, std::uint8_t code) {
    Bytes b{req[0], static_cast<std::uint8_t>(req[1] | 0x80), code};
    with_crc(b);
    return b;
  }

  Bytes answer(const Bytes& req) {
    // second is the register count for reads and 0x10, and the value written for 0x06.
    const std::uint16_t address = static_cast<std::uint16_t>((req[2] << 8) | req[3]);
    const std::uint16_t second = static_cast<std::uint16_t>((req[4] << 8) | req[5]);
    std::lock_guard lk(m_);
    Bytes b{req[0], req[1]};
    switch (req[1]) {
      case 0x03:
      case 0x04: {
        auto& regs = req[1] == 0x03 ? holding_ : input_;
        b.push_back(static_cast<std::uint8_t>(2 * second));
        for (std::uint16_t i = 0; i < second; ++i) {
          auto it = regs.find(static_cast<std::uint16_t>(address + i));
          // One missing register turns the whole read into exception 2; e.g. holding 901 = 3 read
          // with count 1 gives 01 03 02 00 03 and a CRC.
          if (it == regs.end()) return exception_reply(req, 2);
          b.push_back(static_cast<std::uint8_t>(it->second >> 8));
          b.push_back(static_cast<std::uint8_t>(it->second));
        }
        break;
      }
      case 0x06:
        holding_[address] = second;
        // Writes echo the request's address and value or count.
        b.insert(b.end(), req.begin() + 2, req.begin() + 6);
        break;
      case 0x10:
        for (std::uint16_t i = 0; i < second; ++i)
          holding_[static_cast<std::uint16_t>(address + i)] = static_cast<std::uint16_t>((req[7 + 2 * i] << 8) | req[8 + 2 * i]);
        b.insert(b.end(), req.begin() + 2, req.begin() + 6);
        break;
    }
    with_crc(b);
    return b;
  }

  // The master is non-blocking: EAGAIN or a zero write retries after 100 µs, any other error drops
  // the rest of the reply.
  void send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(master_, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) return;
      else ::usleep(100);
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Slave id 1 is served unless set_slaves replaces it.
  std::set<std::uint8_t> slaves_{1};
  std::map<std::uint16_t, std::uint16_t> holding_, input_;
  std::deque<Fault> faults_;
  std::chrono::milliseconds processing_{0};
  std::function<void(const Bytes&)> hook_;
  std::vector<Bytes> requests_;
};

// "01 03 03 85 00 01": a frame without its CRC, as tests compare them.
inline std::string hex(const Bytes& frame, bool drop_crc = true) {
  std::string s;
  // Frames of fewer than two bytes are shown whole.
  const std::size_t n = drop_crc && frame.size() >= 2 ? frame.size() - 2 : frame.size();
  for (std::size_t i = 0; i < n; ++i) {
    char buf[4];
    // Four bytes hold the separator, two digits and the terminator.
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", frame[i]);
    s += buf;
  }
  return s;
}

inline std::vector<std::string> hex_frames(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const Bytes& f : frames) out.push_back(hex(f));
  return out;
}

}  // namespace qz::testing
