#include "python/vorak/line_call.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "python/binder/errors.h"
#include "python/error_text.h"
#include "python/loop_registry.h"
#include "utils/fork.h"

namespace qz::py {
namespace {

using modbus::PortExchange;
using Clock = std::chrono::steady_clock;
using Wait = PortExchange::Wait;

constexpr std::string_view kTarget = "qz_device_sdk::python::vorak::line_call";

class LoopCall;
class LoopPort;

// Who holds what (docs/ARCHITECTURE.md): the registry of runners and every call running on a loop
// hold the loop's LoopRunner; the loop's handles of a port's reader and writer hold its LoopPort,
// which holds the exchange it drives (an AwayExchange, which the line's worker holds too while
// others wait for the line) and the call that started the exchange; a call's coroutine holds its
// LoopCall until it ends. The runner knows its ports only weakly.

// What the calls running on one asyncio loop share: the io_context their coroutines run on, polled
// by the loop's thread whenever one of them can go on and never run by a thread of its own; the
// loop's watches on the ports they used; and one timer (a call_later handle) for the time limits
// of all their exchanges, re-armed only when it fires or when a limit comes before it.
class LoopRunner : public std::enable_shared_from_this<LoopRunner> {
 public:
  explicit LoopRunner(PyObject* loop) : loop_(Ref::borrow(loop)) {}
  ~LoopRunner() {
    keep_.reset();
    io_.stop();  // nothing is left queued: every handler was run by the poll that followed its post
  }

  PyObject* loop() const noexcept { return loop_.get(); }
  asio::io_context& io() noexcept { return io_; }
  bool inherited() const noexcept { return origin_.inherited(); }

  // Runs what is ready of the calls' coroutines, with `call` driving the exchanges started meanwhile.
  void advance(LoopCall& call);
  // An exchange waits until `until` (at most: it may end sooner).
  void wait_until(Clock::time_point until) {
    if (!timer_ || until < armed_) arm(until);
  }
  // The loop's watch on `fd`: the one it has, or a new one.
  std::shared_ptr<LoopPort> port(const std::shared_ptr<modbus::PortFd>& fd);
  // Takes the parked readers of ports that were closed meanwhile off the loop, which gives their
  // numbers back.
  void drop_released();

 private:
  static PyObject* timer_fired(std::weak_ptr<LoopRunner>& weak, PyObject* args);
  void on_timer();
  void arm(Clock::time_point until);
  // The ports the loop still watches, held: acting on one may start exchanges on others.
  std::vector<std::shared_ptr<LoopPort>> live_ports();

  Ref loop_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_{io_.get_executor()};
  std::vector<std::weak_ptr<LoopPort>> ports_;
  Ref timer_;                  // the pending call_later handle, if any
  Clock::time_point armed_{};  // when it fires
  fork::Origin origin_;
};

// One call running on the loop: the driver of its exchanges, and the future it completes.
class LoopCall final : public modbus::ExchangeDriver, public std::enable_shared_from_this<LoopCall> {
 public:
  LoopCall(std::shared_ptr<LoopRunner> runner, Ref future, std::shared_ptr<bridge::Outcome> outcome)
      : runner_(std::move(runner)), future_(std::move(future)), outcome_(std::move(outcome)) {}

  void drive(modbus::RtuClient& client, std::shared_ptr<modbus::AwayExchange> x,
             std::function<void(bool)> done) override;

  LoopRunner& runner() noexcept { return *runner_; }
  // Whether the caller cancelled the future. Asked only where the operation would go on (another
  // attempt, a Warn record, a failure): a reply that comes for a cancelled call is still read, which
  // keeps the line in step, and its outcome dropped.
  bool cancelled();
  // The coroutine has ended: the future gets its outcome, unless the call was given up.
  void finish(std::exception_ptr e) noexcept;

  bool starting = true;   // within the Python call that started it: nobody can have cancelled it
  bool given_up = false;  // cancelled, or its loop let go of it: the outcome is not delivered
  bool line_lost = false;  // the line's worker took its exchange over and gave the line on

 private:
  std::shared_ptr<LoopRunner> runner_;
  Ref future_;
  std::shared_ptr<bridge::Outcome> outcome_;
};

// The loop's watch on one port, and the exchange it drives there. Its reader stays on between the
// port's exchanges on this loop, which saves registering it anew for every request; a reader that
// fires while no exchange waits to read has input that is not its to read (an exchange of the
// line's worker, another client of the same line, noise): it only takes itself off the loop. The
// writer is on only while a frame the port did not take at once is written. If the loop lets go
// of both (it was closed or collected) with an exchange unfinished, the call is given up and the
// line released. If the loop falls behind its exchange while others wait for the line (it is held
// up, or nobody runs it any more), the line's worker takes the exchange over: the loop then stops
// watching the port and, when it runs again, hands the exchange's outcome to the call once the
// worker has it.
class LoopPort : public std::enable_shared_from_this<LoopPort> {
 public:
  LoopPort(std::weak_ptr<LoopRunner> runner, std::shared_ptr<modbus::PortFd> fd)
      : runner_(std::move(runner)), fd_(std::move(fd)) {}
  ~LoopPort();

  const std::shared_ptr<modbus::PortFd>& fd() const noexcept { return fd_; }
  // Drives `x` for `call` until it is done, then done(true); done(false) when it is given up.
  void drive(std::shared_ptr<LoopCall> call, std::shared_ptr<modbus::AwayExchange> x, std::function<void(bool)> done);
  // Until when the exchange in flight waits, if one does; for one the worker took over, when to
  // look whether the worker has ended it.
  std::optional<Clock::time_point> waiting_until() const noexcept {
    if (!flight_) return std::nullopt;
    if (flight_->taken) return std::max(flight_->x->worker_until(), Clock::now() + kLookAgain);
    if (flight_->wait == Wait::Done) return std::nullopt;
    return flight_->until;
  }
  // The timer fired at `now`: the time of the exchange in flight is up if it has come.
  void on_time(Clock::time_point now);
  // A parked reader of a port that was closed goes.
  void drop_if_released() {
    if (!flight_ && fd_->released()) unwatch_reads();
  }

 private:
  // How soon the loop looks again whether the worker has ended an exchange it took over, once that
  // exchange's wait is over.
  static constexpr std::chrono::milliseconds kLookAgain{1};

  struct Flight {
    Flight(std::shared_ptr<LoopCall> by, std::shared_ptr<modbus::AwayExchange> x, std::function<void(bool)> then)
        : call(std::move(by)), x(std::move(x)), done(std::move(then)) {}
    std::shared_ptr<LoopCall> call;
    std::shared_ptr<modbus::AwayExchange> x;
    std::function<void(bool)> done;
    Wait wait = Wait::Done;  // what the port is watched for (Readable, Writable); Done: not waiting
    Clock::time_point until{};
    bool taken = false;  // by the line's worker
  };

  // Acts on what the exchange waits for next: watches the port for it, or ends the exchange.
  void go(PortExchange::Next next);
  // Reports an event of the port with `report`, then lets the call's coroutine go on.
  template <class Report>
  void on_event(Report report);
  // The line's worker has the exchange: the loop lets go of the port, and hands the outcome on once
  // the worker has ended the exchange.
  void on_taken();
  void end(bool finished);
  static PyObject* readable(LoopPort& p, PyObject*);
  static PyObject* writable(LoopPort& p, PyObject*);
  // Each gives the Python error's text when the loop refused to watch the port.
  std::optional<std::string> watch_reads();
  std::optional<std::string> watch_writes();
  void unwatch_reads();
  void unwatch_writes();
  // Asks the loop to watch (add_reader, add_writer: Callback is called when the port is ready) or
  // to stop watching (remove_...) the port.
  template <PyObject* (*Callback)(LoopPort&, PyObject*)>
  std::optional<std::string> add_watch(PyObject* loop, PyObject* method);
  void remove_watch(PyObject* loop, PyObject* method);

  std::weak_ptr<LoopRunner> runner_;
  std::shared_ptr<modbus::PortFd> fd_;
  std::optional<Flight> flight_;
  bool reading_ = false;  // the loop's reader is on
  bool writing_ = false;  // the loop's writer is on
  fork::Origin origin_;   // a forked child running its parent's loop leaves the parent's line alone
};

// ---- LoopRunner ----

void LoopRunner::advance(LoopCall& call) {
  modbus::ExchangeDriver::Scope scope(&call);
  io_.poll();
}

void LoopRunner::arm(Clock::time_point until) {
  if (timer_) {
    PyObject* r = PyObject_CallMethodObjArgs(timer_.get(), name<"cancel">(), nullptr);
    if (!r) clear_error();
    Py_XDECREF(r);
    timer_ = Ref();
  }
  const double delay = std::max(0.0, std::chrono::duration<double>(until - Clock::now()).count());
  try {
    Ref callback = bridge::make_callable<std::weak_ptr<LoopRunner>, timer_fired>(
        std::make_shared<std::weak_ptr<LoopRunner>>(weak_from_this()));
    Ref seconds = owned(PyFloat_FromDouble(delay));
    timer_ = owned(PyObject_CallMethodObjArgs(loop_.get(), name<"call_later">(), seconds.get(), callback.get(), nullptr));
    armed_ = until;
  } catch (const PyErrSet&) {
    // No timer: the exchanges still end when their replies come; their limits are looked at
    // again when the next one arms.
    log_error(kTarget, "Failed to schedule the time limit of hand requests: ", ErrorForm::debug_trace);
  }
}

PyObject* LoopRunner::timer_fired(std::weak_ptr<LoopRunner>& weak, PyObject*) {
  if (auto r = weak.lock(); r && !r->inherited()) r->on_timer();
  Py_RETURN_NONE;
}

void LoopRunner::on_timer() {
  timer_ = Ref();
  const auto now = Clock::now();
  for (auto& p : live_ports()) p->on_time(now);
  std::optional<Clock::time_point> first;
  for (auto& p : live_ports())
    if (auto until = p->waiting_until(); until && (!first || *until < *first)) first = until;
  if (first && (!timer_ || *first < armed_)) arm(*first);
}

std::vector<std::shared_ptr<LoopPort>> LoopRunner::live_ports() {
  std::vector<std::shared_ptr<LoopPort>> live;
  std::erase_if(ports_, [&](const std::weak_ptr<LoopPort>& w) {
    auto p = w.lock();
    if (!p) return true;
    live.push_back(std::move(p));
    return false;
  });
  return live;
}

std::shared_ptr<LoopPort> LoopRunner::port(const std::shared_ptr<modbus::PortFd>& fd) {
  std::erase_if(ports_, [](const std::weak_ptr<LoopPort>& p) { return p.expired(); });
  for (auto& w : ports_)
    if (auto p = w.lock(); p && p->fd() == fd) return p;
  auto made = std::make_shared<LoopPort>(weak_from_this(), fd);
  ports_.push_back(made);
  return made;
}

void LoopRunner::drop_released() {
  for (std::size_t i = 0; i < ports_.size(); ++i)
    if (auto p = ports_[i].lock()) p->drop_if_released();
}

// ---- LoopCall ----

void LoopCall::drive(modbus::RtuClient& client, std::shared_ptr<modbus::AwayExchange> x,
                     std::function<void(bool)> done) {
  // The line is no longer this call's.
  if (line_lost) return done(false);
  runner_->port(client.port())->drive(shared_from_this(), std::move(x), std::move(done));
}

bool LoopCall::cancelled() {
  if (starting) return false;
  PyObject* r = PyObject_CallMethodObjArgs(future_.get(), name<"cancelled">(), nullptr);
  const int yes = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  if (yes < 0) {
    log_error(kTarget, "Failed to ask whether a hand call was cancelled: ", ErrorForm::debug_trace);
    return false;
  }
  return yes == 1;
}

void LoopCall::finish(std::exception_ptr e) noexcept {
  if (given_up) return;
  if (e) outcome_->panic = e;
  try {
    // A daemon thread's loop that finalization meets: see guarded.
    parked_if_ended([&] { bridge::settle(future_.get(), *outcome_); });
  } catch (const PyErrSet&) {
    log_error(kTarget, "Failed to complete a hand call's future: ", ErrorForm::debug_trace);
  } catch (...) {
  }
}

// ---- LoopPort ----

LoopPort::~LoopPort() {
  if (!flight_) return;
  // A forked child closing its parent's loop: the exchange, the line and the call's coroutine are
  // the parent's, and stay untouched.
  if (origin_.inherited()) {
    (void)new std::optional<Flight>(std::move(flight_));
    return;
  }
  // The loop let go of the watches with the exchange unfinished: nothing here will drive it again
  // (a frame cut short is dropped). The worker may have it: it runs it to its end, then gives the
  // line back.
  auto call = std::move(flight_->call);
  auto done = std::move(flight_->done);
  flight_->x->abandon();
  flight_.reset();
  call->given_up = true;
  done(false);
  call->runner().advance(*call);
}

void LoopPort::drive(std::shared_ptr<LoopCall> call, std::shared_ptr<modbus::AwayExchange> x,
                     std::function<void(bool)> done) {
  flight_.emplace(std::move(call), std::move(x), std::move(done));
  go(flight_->x->start([c = flight_->call.get()] { return !c->cancelled(); }));
}

void LoopPort::go(PortExchange::Next next) {
  for (;;) {
    switch (next.wait) {
      case Wait::Done: return end(true);
      case Wait::Stopped:
        flight_->call->given_up = true;
        return end(false);
      case Wait::Writable:
      case Wait::Readable:
        flight_->wait = Wait::Done;
        if (auto refused = next.wait == Wait::Readable ? watch_reads() : watch_writes()) {
          auto failed = flight_->x->step([&](PortExchange& io) { return io.failed(*refused); });
          if (!failed) return on_taken();
          next = *failed;
          continue;
        }
        flight_->wait = next.wait;
        flight_->until = next.until;
        flight_->call->runner().wait_until(next.until);
        return;
    }
  }
}

template <class Report>
void LoopPort::on_event(Report report) {
  auto keep = shared_from_this();  // the loop's handle may hold the last reference
  auto call = flight_->call;
  if (auto next = flight_->x->step(report))
    go(*next);
  else
    on_taken();
  call->runner().advance(*call);
}

void LoopPort::on_taken() {
  auto keep = shared_from_this();
  unwatch_writes();
  unwatch_reads();  // the input is the worker's now
  if (!flight_->x->finished()) {
    flight_->taken = true;
    flight_->call->runner().wait_until(*waiting_until());
    return;
  }
  // Its outcome waits in the exchange; the line is someone else's by now.
  auto call = std::move(flight_->call);
  auto done = std::move(flight_->done);
  flight_.reset();
  call->line_lost = true;
  done(true);  // queues the coroutine's resumption; the caller polls
}

void LoopPort::on_time(Clock::time_point now) {
  if (!flight_) return;
  if (flight_->taken || flight_->x->taken()) {
    auto call = flight_->call;
    on_taken();
    call->runner().advance(*call);
    return;
  }
  if (flight_->wait == Wait::Done || now < flight_->until) return;
  on_event([](PortExchange& io) { return io.time_up(); });
}

PyObject* LoopPort::readable(LoopPort& p, PyObject*) {
  if (p.origin_.inherited()) {
    p.unwatch_reads();
  } else if (p.flight_ && p.flight_->wait == Wait::Readable) {
    p.on_event([](PortExchange& io) { return io.readable(); });
  } else {
    p.unwatch_reads();  // parked: not ours to read
  }
  Py_RETURN_NONE;
}

PyObject* LoopPort::writable(LoopPort& p, PyObject*) {
  if (p.origin_.inherited())
    p.unwatch_writes();
  else if (p.flight_ && p.flight_->wait == Wait::Writable)
    p.on_event([](PortExchange& io) { return io.writable(); });
  Py_RETURN_NONE;
}

void LoopPort::end(bool finished) {
  auto keep = shared_from_this();  // taking a watch off may drop the loop's last reference
  auto call = std::move(flight_->call);
  auto done = std::move(flight_->done);
  const bool line_stays = flight_->x->line()->bound_for_worker.load() == 0;
  flight_.reset();  // a frame cut short was dropped when the exchange ended
  unwatch_writes();
  // The reader stays on for this port's next request on this loop, unless the line goes to its
  // worker next, whose replies would only wake this loop.
  if (!line_stays || fd_->released()) unwatch_reads();
  done(finished);  // queues the coroutine's resumption; the caller polls
}

std::optional<std::string> LoopPort::watch_reads() {
  unwatch_writes();
  if (reading_) return std::nullopt;
  auto refused = add_watch<&readable>(flight_->call->runner().loop(), name<"add_reader">());
  reading_ = !refused;
  return refused;
}

std::optional<std::string> LoopPort::watch_writes() {
  if (writing_) return std::nullopt;
  auto refused = add_watch<&writable>(flight_->call->runner().loop(), name<"add_writer">());
  writing_ = !refused;
  return refused;
}

void LoopPort::unwatch_reads() {
  if (!reading_) return;
  reading_ = false;
  auto keep = shared_from_this();  // the loop's handle may hold the last reference
  if (auto runner = runner_.lock()) remove_watch(runner->loop(), name<"remove_reader">());
}

void LoopPort::unwatch_writes() {
  if (!writing_) return;
  writing_ = false;
  auto keep = shared_from_this();
  if (auto runner = runner_.lock()) remove_watch(runner->loop(), name<"remove_writer">());
}

template <PyObject* (*Callback)(LoopPort&, PyObject*)>
std::optional<std::string> LoopPort::add_watch(PyObject* loop, PyObject* method) {
  try {
    // The loop's handle owns this port through the callback (and nothing owns the callback but the
    // loop).
    Ref fn = bridge::make_callable<LoopPort, Callback>(shared_from_this());
    Ref fd = owned(PyLong_FromLong(fd_->get()));
    owned(PyObject_CallMethodObjArgs(loop, method, fd.get(), fn.get(), nullptr));
  } catch (const PyErrSet&) {
    return take_error_text();
  }
  return std::nullopt;
}

void LoopPort::remove_watch(PyObject* loop, PyObject* method) {
  PyObject* fd = PyLong_FromLong(fd_->get());
  PyObject* r = fd ? PyObject_CallMethodObjArgs(loop, method, fd, nullptr) : nullptr;
  if (!r) clear_error();
  Py_XDECREF(r);
  Py_XDECREF(fd);
}

// ---- runners by loop ----

// Loops that were closed never run a call again: their runners go.
LoopRegistry<LoopRunner>& runners() {
  constinit static LoopRegistry<LoopRunner> registry([](const std::shared_ptr<LoopRunner>&) { return true; });
  return registry;
}

std::shared_ptr<LoopRunner> runner_for(PyObject* loop) {
  return runners().get(loop, [loop] { return std::make_shared<LoopRunner>(loop); });
}

// A call for the worker counts as on its way to the line from its start to its end.
asio::awaitable<void> bound_for_worker(modbus::SharedCtx::BoundForWorker, asio::awaitable<void> run) {
  co_await std::move(run);
}

}  // namespace

Ref start_line_call(const modbus::CtxHandle& ctx, std::shared_ptr<bridge::Outcome> outcome, asio::awaitable<void> run,
                    bool here_if_idle) {
  Ref loop = bridge::running_loop();
  std::shared_ptr<LoopRunner> runner = runner_for(loop.get());
  runner->drop_released();
  if (here_if_idle && ctx->take_here()) {
    struct GiveBack {
      modbus::SharedCtx& ctx;
      ~GiveBack() { ctx.give_back_here(); }  // unless the operation took the line over
    } give_back{*ctx};
    Ref future = owned(PyObject_CallMethodObjArgs(loop.get(), name<"create_future">(), nullptr));
    auto call = std::make_shared<LoopCall>(runner, future, std::move(outcome));
    asio::co_spawn(runner->io(), std::move(run), [call](std::exception_ptr e) { call->finish(e); });
    runner->advance(*call);  // up to the request written and the port watched
    call->starting = false;
    return future;
  }
  auto bound = bound_for_worker(ctx->bound_for_worker(), std::move(run));
  return bridge::spawn_on(loop.get(), std::move(outcome), std::move(bound), ctx->executor());
}

}  // namespace qz::py
