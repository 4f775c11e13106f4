/*
 * Implements the RTU master's rules with no I/O of its own: a request's default policy and
 * per-attempt time limit, turning a decoded reply into an Outcome, judging each outcome as a retry
 * or a final result, and finding replies in a bounded receive buffer. Exchange runs one request as
 * a state machine over a ReplyBuffer and LineBook that the line shares between exchanges. start
 * first lets replies still owed to abandoned attempts pass, attempt records the new attempt as
 * owed, received looks for the reply and checks the deadline, and conclude asks judge whether to
 * try again or finish.
 */
#include "modbus/rtu_exchange.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "serial/raw_port.h"

namespace qz::modbus {

Policy default_policy(const Request& r) noexcept {
  // Single-register writes to the update-mode or reboot register get the reset policy because the
  // device may reset without ever answering.
  const bool reset_write =
      r.function == Function::WriteSingleRegister && (r.address == kEnterOtaRegister || r.address == kRebootRegister);
  return reset_write ? Policy::reset() : Policy::retried();
}

std::chrono::nanoseconds attempt_limit(const Request& request, std::uint32_t baud) noexcept {
  // Function 16 encodes to 9 + 2n bytes (slave, function, address, count, byte count, data, CRC),
  // so 3 words give 15; every other function's request is 8 bytes.
  const std::size_t request_bytes =
      request.function == Function::WriteMultipleRegisters ? 9 + 2 * request.words.size() : 8;
  // A read of 2 registers, for example, adds the line time of 8 + 9 = 17 bytes to the allowance.
  return kAttemptAllowance + serial::line_time(request_bytes + reply_length(request), baud);
}

std::chrono::nanoseconds limit_of(const Policy& policy, const Request& request, std::uint32_t baud) noexcept {
  // A policy limit of zero or less falls back to the limit derived from request size and baud.
  return policy.limit.count() > 0 ? policy.limit : attempt_limit(request, baud);
}

Outcome Outcome::of(Reply reply) {
  Outcome out;
  if (reply.exception) {
    out.kind = Kind::Exception;
    out.exception = *reply.exception;
  } else {
    out.kind = Kind::Reply;
    out.words = std::move(reply.words);
  }
  return out;
}

std::string Outcome::debug_text() const {
  switch (kind) {
    case Kind::Reply: return "Reply";
    case Kind::Exception: return fmt::format("Exception({})", exception_name(exception));
    case Kind::Timeout: return "Timeout";
    case Kind::Transport: return fmt::format("Transport(\"{}\")", error);
  }
  return {};
}

std::string request_text(const Request& r) {
  switch (r.function) {
    case Function::WriteSingleRegister:
      return fmt::format("write_single_register(address: {}, value: {})", r.address, r.words.at(0));
    case Function::ReadHoldingRegisters:
      return fmt::format("read_holding_registers(address: {}, count: {})", r.address, r.count);
    case Function::ReadInputRegisters:
      return fmt::format("read_input_registers(address: {}, count: {})", r.address, r.count);
    case Function::WriteMultipleRegisters:
      return fmt::format("write_multiple_registers(address: {}, data: [{}])", r.address, fmt::join(r.words, ", "));
  }
  return {};
}

Verdict judge(const Request& r, const Policy& policy, RequestText& text, unsigned failed, Outcome out) {
  // Reset writes succeed with empty words on a reply, an exception or a timeout alike; only a
  // transport failure ends them with an error, and they never warn or retry.
  if (policy.any_answer_succeeds) {
    if (out.kind == Outcome::Kind::Transport) return {{}, Error(std::move(out.error))};
    return {{}, Words{}};
  }
  std::string what;
  switch (out.kind) {
    case Outcome::Kind::Reply:
      return {{}, std::move(out.words)};
    case Outcome::Kind::Timeout:
      what = *text + " timeout";
      break;
    case Outcome::Kind::Exception:
      what = fmt::format("{} failed with exception: {}", *text, exception_name(out.exception));
      break;
    case Outcome::Kind::Transport:
      what = fmt::format("{} failed: {}", *text, out.debug_text());
      break;
  }
  Verdict v;
  // A warning is built for every failed attempt, the last one included; `failed` counts earlier
  // failures, so the first failure under three attempts reads "retry 0/3".
  v.warn = fmt::format("{}, retry {}/{}", what, failed, policy.attempts);
  // An exception reply to function 16 ends the request at once, whatever attempts remain;
  // exceptions to other functions are retried like timeouts.
  if (out.kind == Outcome::Kind::Exception && r.function == Function::WriteMultipleRegisters) {
    v.end = Error(exception_message(out.exception));
  } else if (failed + 1 >= policy.attempts) {
    // A request sent once ends with what happened to it; one tried again and again, with the count.
    v.end = Error(policy.attempts == 1 ? std::move(what)
                                       : fmt::format("{} failed after {} attempts", *text, policy.attempts));
  }
  // An empty `end` tells the caller to attempt again.
  return v;
}

std::optional<Reply> ReplyBuffer::take(const Request& request) {
  if (have_ == 0) return std::nullopt;
  Decoded d = decode_reply(request, std::span(buf_.data(), have_));
  if (d.reply) {
    // d.used counts from the buffer's start, so the noise before the reply is dropped together
    // with the reply.
    drop(d.used);
    return std::move(d.reply);
  }
  // A full buffer with no reply keeps only its last kMaxFrameSize bytes, the most that can still
  // begin a reply: 510 buffered bytes become 255, so space() has room again.
  if (have_ == buf_.size()) drop(have_ - kMaxFrameSize);
  return std::nullopt;
}

void ReplyBuffer::drop(std::size_t n) noexcept {
  // Clamping means an oversized n just empties the buffer.
  n = std::min(n, have_);
  std::memmove(buf_.data(), buf_.data() + n, have_ - n);
  have_ -= n;
}

void LineBook::sent(const Request& request, std::chrono::nanoseconds limit, Clock::time_point at) {
  // Each attempt adds one owed reply, so retries of the same request accumulate.
  ++owed_;
  // The copy is skipped when the caller passes last_ itself, as owed_to() returns it.
  if (&request != &last_) last_ = request;
  last_limit_ = limit;
  last_sent_ = at;
}

void LineBook::answered() noexcept {
  // The count never goes below zero; a reply beyond what is owed is ignored.
  if (owed_ > 0) --owed_;
}

Exchange::Exchange(Request request, Policy policy, std::chrono::nanoseconds limit, ReplyBuffer& received,
                   LineBook& book)
    : request_(std::move(request)),
      policy_(policy),
      limit_(limit),
      frame_(encode(request_)),
      received_(received),
      book_(book) {}

// The frame is encoded once here and reused by every attempt; the buffer and book are referenced,
// not owned, and must outlive the exchange.
Exchange::Step Exchange::start(Clock::time_point now) {
  // With nothing owed the exchange goes straight to its first Send.
  if (!book_.owes()) return send();
  phase_ = Phase::Settling;
  until_ = book_.settle_until(now);
  return received(0, now);  // an owed reply may be in the buffer already
}

Exchange::Step Exchange::send() {
  phase_ = Phase::Sending;
  return {Step::Kind::Send, {}, {}};
}

Exchange::Step Exchange::attempt(Clock::time_point now) {
  // Bytes buffered before this attempt are discarded so that they cannot be matched against it.
  received_.clear();
  // Owed from here on: a write cut short by the time limit or a cancellation may still reach the device.
  book_.sent(request_, limit_, now);
  phase_ = Phase::Waiting;
  until_ = now + limit_;
  return {Step::Kind::Receive, until_, {}};
}

Exchange::Step Exchange::received(std::size_t n, Clock::time_point now) {
  received_.commit(n);
  if (phase_ == Phase::Settling) {
    // The replies owed to abandoned attempts pass, for a bounded time, so that none of them is
    // taken for this request's reply.
    while (book_.owes() && received_.take(book_.owed_to())) book_.answered();
    // Settling ends once every owed reply has come or the deadline passes; forgive then clears
    // whatever is still owed.
    if (!book_.owes() || now >= until_) {
      book_.forgive();
      return send();
    }
    return {Step::Kind::Receive, until_, {}};
  }
  // This request's own reply; owed replies were settled before its first Send.
  if (auto reply = received_.take(request_)) {
    // Cancels the owed count that attempt() added.
    book_.answered();
    return conclude(Outcome::of(std::move(*reply)));
  }
  // Checked after every read: a line that never stops delivering noise would keep the wait going.
  if (now >= until_) {
    // A reset request forgives its silence so the next request does not wait for it; otherwise the
    // timed-out attempt stays owed and the next exchange settles first.
    if (!policy_.reply_owed_when_abandoned) book_.forgive();
    return conclude(Outcome::timeout());
  }
  return {Step::Kind::Receive, until_, {}};
}

Exchange::Step Exchange::failed(std::string error, Clock::time_point) {
  // A port failure while settling stops waiting for owed replies and sends anyway.
  if (phase_ == Phase::Settling) {
    book_.forgive();
    return send();
  }
  // While sending or waiting, a port failure is an attempt outcome judged like a timeout.
  return conclude(Outcome::transport(std::move(error)));
}

Exchange::Step Exchange::conclude(Outcome out) {
  // failed_ still counts only the failures before this attempt, as judge expects.
  Verdict v = judge(request_, policy_, text_, failed_, std::move(out));
  if (v.end) {
    phase_ = Phase::Done;
    result_ = std::move(*v.end);
    return {Step::Kind::Done, {}, std::move(v.warn)};
  }
  // Not ended: count this failure and move to the next Send, carrying its warning.
  ++failed_;
  Step next = send();
  next.warn = std::move(v.warn);
  return next;
}

LineBook::Clock::time_point LineBook::settle_until(Clock::time_point now) const noexcept {
  // With a 100 ms limit sent at t=0 and given up at 20 ms, this gives max(20, 100) + 100 = 200 ms;
  // asked at 500 ms, it gives 600 ms.
  return std::max(now, last_sent_ + last_limit_) + last_limit_;
}

}  // namespace qz::modbus
