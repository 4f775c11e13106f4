#include "modbus/rtu_client.h"

#include <sys/stat.h>

#include <cassert>
#include <map>
#include <mutex>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "utils/fork.h"

namespace qz::modbus {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Both branches of `read || timer` report through their tuple: a failed read is not a timeout.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

// A device as the kernel knows it, whatever name it was opened by.
struct DeviceKey {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DeviceKey&) const = default;
};

DeviceKey key_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, static_cast<ino_t>(fd)};  // unknown: a line of its own
  if (S_ISCHR(st.st_mode)) return {st.st_rdev, 0};
  return {st.st_dev, st.st_ino};
}

// The lines of this process by device; never destroyed (a fork may come while statics are).
struct Lines {
  Lines() { fork::hold_across(m); }
  std::mutex m;
  std::map<DeviceKey, std::weak_ptr<Line>>* by_device = nullptr;  // of the process `generation`
  std::uint64_t generation = 0;
};
Lines& lines() {
  static auto* all = new Lines();
  return *all;
}

asio::mutable_buffer into(ReplyBuffer& received) {
  const auto space = received.space();
  return asio::buffer(space.data(), space.size());
}

}  // namespace

std::shared_ptr<Line> line_of(int fd, asio::any_io_executor ex) {
  Lines& all = lines();
  const DeviceKey key = key_of(fd);
  auto fresh = std::make_shared<Line>(std::move(ex));  // made outside the lock, which stays a leaf
  std::lock_guard lk(all.m);
  if (!all.by_device || all.generation != fork::generation()) {
    // A forked child starts with no lines: the parent's (and their workers) are not its own.
    all.by_device = new std::map<DeviceKey, std::weak_ptr<Line>>();
    all.generation = fork::generation();
  }
  std::erase_if(*all.by_device, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = all.by_device->find(key); it != all.by_device->end())
    if (auto line = it->second.lock()) return line;
  (*all.by_device)[key] = fresh;
  return fresh;
}

RtuClient::RtuClient(std::shared_ptr<Line> line, serial::UniqueFd fd, std::uint32_t baud, std::uint8_t slave)
    : line_(std::move(line)), baud_(baud), slave_(slave), port_(line_->executor), timer_(line_->executor) {
  port_.assign(fd.release());
  asio::error_code ignored;  // a port left blocking only makes a request's first write wait for the line
  port_.non_blocking(true, ignored);
}

asio::awaitable<Outcome> RtuClient::attempt(const Request& request, const Policy& policy, bool first) {
  assert(co_await asio::this_coro::executor == line_->executor);
  if (!port_.is_open()) co_return Outcome::transport("serial port is closed");
  LineBook& book = line_->book;
  if (first && book.owes()) co_await settle();
  serial::discard_input(port_.native_handle());
  line_->received.clear();
  const std::vector<std::uint8_t> bytes = encode(request);
  const auto limit = limit_of(policy, request, baud_);
  const auto sent_at = Clock::now();
  // Owed from here on: a write cut short by the time limit or a cancellation may still reach the device.
  book.sent(request, limit, sent_at);
  Outcome out = co_await exchange(bytes, request, sent_at + limit);
  if (out.kind == Outcome::Kind::Timeout && !policy.reply_owed_when_abandoned) book.forgive();
  co_return out;
}

asio::awaitable<Outcome> RtuClient::exchange(const std::vector<std::uint8_t>& bytes, const Request& request,
                                             Clock::time_point deadline) {
  timer_.expires_at(deadline);
  // A request fits the port's output buffer, which the last exchange left drained: it is written
  // at once, and only a line that does not take it waits against the timer.
  asio::error_code ec;
  std::size_t done = port_.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return Outcome::transport(ec.message());
  if (done < bytes.size()) {
    auto wrote = co_await (asio::async_write(port_, asio::buffer(bytes.data() + done, bytes.size() - done), kTok) ||
                           timer_.async_wait(kTok));
    co_await throw_if_cancelled();
    if (wrote.index() == 1) co_return Outcome::timeout();
    if (auto [wec, n] = std::get<0>(wrote); wec) co_return Outcome::transport(wec.message());
  }
  ReplyBuffer& received = line_->received;
  for (;;) {
    if (auto reply = received.take(request)) {
      line_->book.answered();
      co_return Outcome::of(std::move(*reply));
    }
    // Checked here as well: a line that never stops delivering noise would win every race.
    if (Clock::now() >= deadline) co_return Outcome::timeout();
    auto got = co_await (port_.async_read_some(into(received), kTok) || timer_.async_wait(kTok));
    co_await throw_if_cancelled();
    if (got.index() == 1) co_return Outcome::timeout();
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return Outcome::transport(rec.message());
    received.commit(n);
  }
}

// Lets the replies owed to abandoned attempts pass, for a bounded time, so that none of them is
// taken for the reply to the next request.
asio::awaitable<void> RtuClient::settle() {
  LineBook& book = line_->book;
  ReplyBuffer& received = line_->received;
  const auto until = book.settle_until(Clock::now());
  timer_.expires_at(until);
  while (book.owes()) {
    if (received.take(book.owed_to())) {
      book.answered();
      continue;
    }
    if (Clock::now() >= until) break;
    auto got = co_await (port_.async_read_some(into(received), kTok) || timer_.async_wait(kTok));
    co_await throw_if_cancelled();
    if (got.index() == 1) break;
    auto [ec, n] = std::get<0>(got);
    if (ec) break;
    received.commit(n);
  }
  book.forgive();
}

Status RtuClient::close() {
  if (!port_.is_open()) return Status{};
  asio::error_code ec;
  port_.close(ec);
  if (ec) return Error(ec.message());
  return Status{};
}

}  // namespace qz::modbus
