#include "modbus/rtu_client.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace qz::modbus {
namespace {

constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kRecancel{1};

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace

struct RtuClient::ReadEnd {
  enum class Kind : std::uint8_t { Frame, Failed } kind = Kind::Failed;
  asio::error_code ec;
  Reply reply;
};

std::string Outcome::debug_text() const {
  switch (kind) {
    case Kind::Reply: return "Reply";
    case Kind::Exception: return fmt::format("Exception({})", exception_name(exception));
    case Kind::Timeout: return "Timeout";
    case Kind::Transport: return fmt::format("Transport(\"{}\")", error);
  }
  return {};
}

std::chrono::nanoseconds attempt_limit(const Request& request, std::uint32_t baud) noexcept {
  const std::size_t request_bytes =
      request.function == Function::WriteMultipleRegisters ? 9 + 2 * request.words.size() : 8;
  return kAttemptAllowance + serial::line_time(request_bytes + reply_length(request), baud);
}

RtuClient::RtuClient(asio::any_io_executor ex, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave)
    : executor_(ex), baud_(baud), slave_(slave), line_(ex), timer_(ex) {
  line_.assign(fd.release());
}

RtuClient::~RtuClient() = default;

asio::awaitable<Outcome> RtuClient::exchange(Request request, std::chrono::nanoseconds limit, bool first) {
  Outcome out;
  {
    std::lock_guard lk(watch_mutex_);
    if (!open_) {
      out.kind = Outcome::Kind::Transport;
      out.error = "serial port is closed";
      co_return out;
    }
  }
  if (first && owed_ > 0) co_await settle();
  serial::discard_input(line_.native_handle());
  have_ = 0;
  request.slave = slave_;
  const std::vector<std::uint8_t> bytes = encode(request);
  last_ = std::move(request);
  last_limit_ = limit;
  // Owed from here on: a write cut short by the time limit or a cancellation may still reach the device.
  ++owed_;
  last_sent_ = std::chrono::steady_clock::now();
  arm(last_sent_ + limit);
  auto [wec, written] = co_await asio::async_write(line_, asio::buffer(bytes), kTok);
  ReadEnd end{ReadEnd::Kind::Failed, wec, {}};
  if (!wec) end = co_await read_frame(last_);
  const bool timed_out = disarm();
  co_await throw_if_cancelled();
  if (end.kind == ReadEnd::Kind::Frame) {
    --owed_;
    have_ = 0;  // whatever followed the reply is noise
    if (end.reply.exception) {
      out.kind = Outcome::Kind::Exception;
      out.exception = *end.reply.exception;
    } else {
      out.kind = Outcome::Kind::Reply;
      out.words = std::move(end.reply.words);
    }
  } else if (timed_out) {
    out.kind = Outcome::Kind::Timeout;
  } else {
    out.kind = Outcome::Kind::Transport;
    out.error = end.ec.message();
  }
  co_return out;
}

// Waits, for a bounded time, for the replies that abandoned attempts may still produce, so
// that none of them is taken for the reply to the next request.
asio::awaitable<void> RtuClient::settle() {
  // A retry accepts the reply to the attempt before it until two time limits after that attempt
  // was sent; replies owed to a cancelled attempt get as long, however early it was cancelled.
  arm(std::max(std::chrono::steady_clock::now(), last_sent_ + last_limit_) + last_limit_);
  while (owed_ > 0) {
    ReadEnd end = co_await read_frame(last_);
    if (end.kind != ReadEnd::Kind::Frame) break;
    --owed_;
  }
  disarm();
  co_await throw_if_cancelled();
  owed_ = 0;
}

asio::awaitable<RtuClient::ReadEnd> RtuClient::read_frame(const Request& expect) {
  for (;;) {
    if (have_ > 0) {
      Decoded d = decode_reply(expect, std::span(buf_.data(), have_));
      if (d.reply) {
        drop(d.used);
        co_return ReadEnd{ReadEnd::Kind::Frame, {}, std::move(*d.reply)};
      }
      // Full of noise: keep only the tail that may still start a reply.
      if (have_ == buf_.size()) drop(have_ - kMaxFrameSize);
    }
    if (timed_out()) co_return ReadEnd{ReadEnd::Kind::Failed, asio::error::operation_aborted, {}};
    auto [ec, n] = co_await line_.async_read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_), kTok);
    if (ec) co_return ReadEnd{ReadEnd::Kind::Failed, ec, {}};
    have_ += n;
  }
}

void RtuClient::drop(std::size_t n) noexcept {
  n = std::min(n, have_);
  std::memmove(buf_.data(), buf_.data() + n, have_ - n);
  have_ -= n;
}

void RtuClient::arm(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(watch_mutex_);
  deadline_ = deadline;
  timed_out_ = false;
  attempt_running_ = true;
  if (watchdog_armed_ && timer_.expiry() <= deadline) return;  // it wakes in time and looks again
  watchdog_armed_ = true;
  timer_.expires_at(deadline);
  watch();
}

bool RtuClient::timed_out() {
  std::lock_guard lk(watch_mutex_);
  return timed_out_;
}

bool RtuClient::disarm() {
  std::lock_guard lk(watch_mutex_);
  attempt_running_ = false;
  return timed_out_;
}

void RtuClient::watch() {
  timer_.async_wait([weak = weak_from_this(), generation = ++watch_generation_](asio::error_code ec) {
    if (ec) return;  // moved to an earlier deadline: a newer wait is running
    if (auto self = weak.lock()) self->on_watchdog(generation);
  });
}

void RtuClient::on_watchdog(std::uint64_t generation) {
  std::lock_guard lk(watch_mutex_);
  if (generation != watch_generation_) return;
  if (!attempt_running_) {
    watchdog_armed_ = false;
    return;
  }
  if (std::chrono::steady_clock::now() < deadline_) {
    timer_.expires_at(deadline_);
    watch();
    return;
  }
  timed_out_ = true;
  asio::error_code ignored;
  line_.cancel(ignored);
  // The cancel finds nothing to cancel when it lands between two reads of the attempt: look again
  // shortly, until the attempt has seen it.
  timer_.expires_after(kRecancel);
  watch();
}

asio::awaitable<Status> RtuClient::close() {
  std::lock_guard lk(watch_mutex_);
  if (!open_) co_return Status{};
  open_ = false;
  timer_.cancel();
  asio::error_code ec;
  line_.close(ec);
  if (ec) co_return Error(ec.message());
  co_return Status{};
}

}  // namespace qz::modbus
