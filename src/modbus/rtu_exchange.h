// The rules of the RTU master, without any I/O or clock of their own: how a request is sent (its
// policy), how long one attempt may take, what an attempt's outcome means for its request, where
// its reply is found among the received bytes, and which replies the line still owes to attempts
// that were given up. Exchange puts them together into one request's whole course; a driver (a
// line's worker, or the caller's event loop) moves the bytes, keeps the time and asks it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/rtu_frame.h"
#include "utils/result.h"

namespace qz::modbus {

inline constexpr std::string_view kCtxTarget = "qz_device_sdk::modbus::modbus_ctx";

using Words = std::vector<std::uint16_t>;

// How long a reset write waits for an answer before its silence counts as success.
inline constexpr std::chrono::seconds kResetWait{1};
// Writing these makes the hand reset (update mode, reboot): it may never answer them.
inline constexpr std::uint16_t kEnterOtaRegister = 900;
inline constexpr std::uint16_t kRebootRegister = 1009;

// How one request is sent: a plain value chosen per request.
struct Policy {
  // Attempts in all; a request that moves the device's state on (a window register) gets one.
  unsigned attempts = 3;
  // The time one attempt may take; zero: the allowance plus the line time of request and reply.
  std::chrono::nanoseconds limit{0};
  // Whether a reply may still come after an attempt is given up, so that the next request lets it
  // pass first. A device that resets on the request sends none once the wait is over.
  bool reply_owed_when_abandoned = true;
  // An exception reply, or none at all within the limit, is success (the device resets).
  bool any_answer_succeeds = false;

  // Requests that may be repeated: three attempts.
  static constexpr Policy retried() noexcept { return {}; }
  // Requests that must not be repeated: one attempt; a late reply is still let pass.
  static constexpr Policy once() noexcept { return {1, {}, true, false}; }
  // Writes after which the device resets: sent once, waited for a while, never owed afterwards.
  static constexpr Policy reset() noexcept { return {1, kResetWait, false, true}; }
};

// The policy of a request whose caller names none: reset for function 06 to 900 or 1009, retried
// otherwise.
Policy default_policy(const Request& request) noexcept;

// The time one attempt may take: a fixed allowance for the device plus the time the request and
// its reply need on the wire, which at low rates exceeds the allowance for long replies.
inline constexpr std::chrono::milliseconds kAttemptAllowance{50};
std::chrono::nanoseconds attempt_limit(const Request& request, std::uint32_t baud) noexcept;
std::chrono::nanoseconds limit_of(const Policy& policy, const Request& request, std::uint32_t baud) noexcept;

// How one attempt ended.
struct Outcome {
  enum class Kind : std::uint8_t { Reply, Exception, Timeout, Transport };
  Kind kind = Kind::Timeout;
  Words words;                // Reply to a read
  std::uint8_t exception = 0;  // Exception
  std::string error;          // Transport: the system's description

  static Outcome of(Reply reply);
  static Outcome timeout() { return {}; }
  static Outcome transport(std::string error) { return {Kind::Transport, {}, 0, std::move(error)}; }

  // The client error's debug text, as Warn records show it.
  std::string debug_text() const;
};

// "read_holding_registers(address: 901, count: 1)": a request as records and errors name it.
std::string request_text(const Request& request);

// The request's text, formatted only when a record or an error needs it.
class RequestText {
 public:
  explicit RequestText(const Request& r) : r_(r) {}
  const std::string& operator*() {
    if (text_.empty()) text_ = request_text(r_);
    return text_;
  }

 private:
  const Request& r_;
  std::string text_;
};

// What one attempt's outcome means for its request.
struct Verdict {
  std::string warn;                  // the Warn record of a failed attempt; empty when none
  std::optional<Result<Words>> end;  // the request's outcome; none: attempt again
};
// `failed` counts the attempts of the request that failed before this one.
Verdict judge(const Request& request, const Policy& policy, RequestText& text, unsigned failed, Outcome out);

// Received bytes, in which the reply to a request is looked for.
class ReplyBuffer {
 public:
  // Where the next received bytes go; never empty after take().
  std::span<std::uint8_t> space() noexcept { return std::span(buf_).subspan(have_); }
  void commit(std::size_t n) noexcept { have_ += n; }
  // The first reply to `request` among the bytes, which is dropped with the noise before it. When
  // none is there and the buffer is full, only the tail that may still start a reply is kept.
  std::optional<Reply> take(const Request& request);
  void clear() noexcept { have_ = 0; }

 private:
  void drop(std::size_t n) noexcept;

  std::array<std::uint8_t, 2 * kMaxFrameSize> buf_{};
  std::size_t have_ = 0;
};

// The replies a line still owes: an attempt given up (time limit, cancellation) may still be
// answered, and that answer must not be taken for a later request's.
class LineBook {
 public:
  using Clock = std::chrono::steady_clock;

  // An attempt of `request` went out at `at` under `limit`; its reply is owed from then on.
  void sent(const Request& request, std::chrono::nanoseconds limit, Clock::time_point at);
  // A reply to the request last sent came (to this attempt or to an earlier one of it).
  void answered() noexcept;
  // Nothing owed is awaited any longer.
  void forgive() noexcept { owed_ = 0; }

  bool owes() const noexcept { return owed_ > 0; }
  // The request the owed replies answer.
  const Request& owed_to() const noexcept { return last_; }
  // Until when a new request waits for owed replies: as long as a retry would have accepted the
  // last one, two time limits after it was sent, however early its attempt was given up.
  Clock::time_point settle_until(Clock::time_point now) const noexcept;

 private:
  unsigned owed_ = 0;
  Request last_;
  std::chrono::nanoseconds last_limit_{};
  Clock::time_point last_sent_{};
};

// One request on the line, from the replies still owed to earlier ones to its outcome, with every
// attempt its policy allows. The driver reports what happened (bytes received, a failed port) with
// the time, and the exchange answers with what to do next:
//   Send     drop the input nobody has read, call attempt(), write frame() whole, then Receive;
//   Receive  wait until `until` for bytes, read them into space() and report them with received();
//            at `until`, read what the line holds (maybe nothing) and report that too: the time is
//            up only once the bytes that came meanwhile have been looked at, so a driver that was
//            held up never turns a reply that came in time into a time-out;
//   Done     take_result().
// A step's `warn` is the Warn record of the attempt that just failed, to emit before acting on it.
// A driver that gives up (cancellation) just stops: the attempt in flight stays owed by the line.
class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    enum class Kind : std::uint8_t { Send, Receive, Done };
    Kind kind = Kind::Done;
    Clock::time_point until{};
    std::string warn;
  };

  // `received` and `book` are the line's; the driver holds the line for the exchange's whole run.
  Exchange(Request request, Policy policy, std::chrono::nanoseconds limit, ReplyBuffer& received, LineBook& book);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Step start(Clock::time_point now);
  // A Send step's attempt begins at `now` (the input has just been dropped).
  Step attempt(Clock::time_point now);
  const std::vector<std::uint8_t>& frame() const noexcept { return frame_; }
  std::span<std::uint8_t> space() noexcept { return received_.space(); }
  // `n` bytes were read into space(); 0 when the line held nothing.
  Step received(std::size_t n, Clock::time_point now);
  // Reading or writing failed; `error` is the system's description.
  Step failed(std::string error, Clock::time_point now);

  Result<Words> take_result() { return std::move(*result_); }
  bool succeeded() const noexcept { return result_ && result_->has_value(); }
  const Request& request() const noexcept { return request_; }
  RequestText& text() noexcept { return text_; }

 private:
  enum class Phase : std::uint8_t { Settling, Sending, Waiting, Done };
  Step send();
  Step conclude(Outcome out);

  const Request request_;
  const Policy policy_;
  const std::chrono::nanoseconds limit_;
  const std::vector<std::uint8_t> frame_;
  ReplyBuffer& received_;
  LineBook& book_;
  RequestText text_{request_};
  Phase phase_ = Phase::Sending;
  unsigned failed_ = 0;  // attempts that failed so far
  Clock::time_point until_{};
  std::optional<Result<Words>> result_;
};

}  // namespace qz::modbus
