#include "python/vorak/line_call.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "python/binder/errors.h"
#include "python/error_text.h"
#include "python/loop_registry.h"
#include "utils/fork.h"
#include "utils/log.h"

namespace qz::py {
namespace {

using modbus::Exchange;
using Clock = std::chrono::steady_clock;
using Step = Exchange::Step;

class LoopOp;
class LoopExchange;
class PortWatch;

// What the calls running on one asyncio loop share: the io_context their coroutines run on, polled
// by the loop's thread whenever one of them can go on and never run by a thread of its own, and
// one timer (a call_later handle) for the time limits of all their exchanges, re-armed only when
// it fires or when a limit comes before it.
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

  // Runs what is ready of `op`'s coroutine, with `op` driving the exchanges it starts.
  void advance(LoopOp* op);
  // `ex` waits until `until` (at most: it may end sooner).
  void wait_until(LoopExchange* ex, Clock::time_point until);
  void stop_waiting(LoopExchange* ex) { std::erase(waiting_, ex); }

  // The loop's reader on `port`, serving `ex` from now on; the Python error's text when the loop
  // refused to watch the port.
  std::optional<std::string> attach(const std::shared_ptr<modbus::PortFd>& port, std::shared_ptr<LoopExchange> ex);
  // Ends `ex`'s use of its reader. The reader stays on (parked) for the port's next exchange on
  // this loop unless `keep` is false.
  void detach(LoopExchange* ex, bool keep);
  void forget(PortWatch* w) { std::erase(watches_, w); }
  // Takes the parked readers of ports that were closed meanwhile off the loop, which gives their
  // numbers back.
  void drop_released();

 private:
  static PyObject* timer_fired(std::weak_ptr<LoopRunner>& weak, PyObject* args);
  static PyObject* on_timer(LoopRunner& r, PyObject*);
  void arm(Clock::time_point until);

  Ref loop_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_{io_.get_executor()};
  std::vector<LoopExchange*> waiting_;
  std::vector<PortWatch*> watches_;  // owned by the loop, through their readers
  Ref timer_;                  // the pending call_later handle, if any
  Clock::time_point armed_{};  // when it fires
  fork::Origin origin_;
};

// The loop's reader on one port. It stays on between the port's exchanges on this loop, which
// saves registering it anew for every request; the loop's handle owns it (and, through it, the
// exchange it serves). A parked reader that fires has input that is not its to read (an exchange of
// the line's worker, another client of the same line, noise): it only takes itself off the loop.
class PortWatch : public std::enable_shared_from_this<PortWatch> {
 public:
  PortWatch(std::weak_ptr<LoopRunner> runner, std::shared_ptr<modbus::PortFd> port)
      : runner_(std::move(runner)), port_(std::move(port)) {}
  ~PortWatch() {
    if (auto r = runner_.lock()) r->forget(this);
  }

  const std::shared_ptr<modbus::PortFd>& port() const noexcept { return port_; }
  std::optional<std::string> start();
  void stop();
  bool on() const noexcept { return on_; }
  std::shared_ptr<LoopExchange> serving;

 private:
  static PyObject* readable(PortWatch& w, PyObject*);

  std::weak_ptr<LoopRunner> runner_;
  std::shared_ptr<modbus::PortFd> port_;
  bool on_ = false;
};

// One call running on the loop: the driver of its exchanges, and the future it completes.
class LoopOp final : public modbus::ExchangeDriver, public std::enable_shared_from_this<LoopOp> {
 public:
  LoopOp(std::shared_ptr<LoopRunner> runner, Ref future, std::shared_ptr<bridge::Outcome> outcome)
      : runner_(std::move(runner)), future_(std::move(future)), outcome_(std::move(outcome)) {}

  void drive(modbus::RtuClient& client, Exchange& x, std::function<void(bool)> done) override;

  LoopRunner& runner() noexcept { return *runner_; }
  // Whether the caller cancelled the future. Asked only where the operation would go on (another
  // attempt, a Warn record, a failure): a reply that comes for a cancelled call is still read, which
  // keeps the line in step, and its outcome dropped.
  bool cancelled();
  // The coroutine has ended: the future gets its outcome, unless the call was given up.
  void finish(std::exception_ptr e) noexcept;

  bool starting = true;   // within the Python call that started it: nobody can have cancelled it
  bool given_up = false;  // cancelled, or its loop let go of it: the outcome is not delivered

 private:
  std::shared_ptr<LoopRunner> runner_;
  Ref future_;
  std::shared_ptr<bridge::Outcome> outcome_;
};

// One exchange driven by the loop: the port is watched (add_reader, or add_writer while a frame the
// port did not take at once is written) only while the exchange waits. The watch's callback owns
// it: if the loop lets go of the callback with the exchange unfinished (the loop was closed or
// collected), the call is given up and the line released.
class LoopExchange : public std::enable_shared_from_this<LoopExchange> {
 public:
  LoopExchange(std::shared_ptr<LoopOp> op, modbus::RtuClient& client, Exchange& x, std::function<void(bool)> done)
      : op_(std::move(op)), port_(client.port()), line_(client.line()), fd_(port_->get()), io_(fd_, x),
        done_(std::move(done)) {}
  ~LoopExchange();

  void start() { advance(io_.start()); }
  // Acts on `s` and on the steps that follow it until the exchange has to wait or is done.
  void advance(Step s);
  void on_readable();
  void on_time(Clock::time_point now);
  Clock::time_point until() const noexcept { return until_; }
  LoopOp& op() noexcept { return *op_; }

 private:
  static PyObject* writable(LoopExchange& ex, PyObject*);
  // Watches the port for reading (the port's reader) or for writing (for as long as the frame
  // takes); the Python error's text when the loop refused.
  std::optional<std::string> watch(bool reading);
  void unwatch_writes();
  void end(bool finished);
  void give_up() {
    op_->given_up = true;
    end(false);
  }

  std::shared_ptr<LoopOp> op_;
  std::shared_ptr<modbus::PortFd> port_;
  std::shared_ptr<modbus::Line> line_;
  const int fd_;
  modbus::PortExchange io_;
  std::function<void(bool)> done_;
  bool reading_ = false;
  bool writing_ = false;  // the port is watched for writing
  bool ended_ = false;
  Clock::time_point until_{};
};

// ---- LoopRunner ----

void LoopRunner::advance(LoopOp* op) {
  modbus::ExchangeDriver::Scope scope(op);
  io_.poll();
}

void LoopRunner::wait_until(LoopExchange* ex, Clock::time_point until) {
  if (std::find(waiting_.begin(), waiting_.end(), ex) == waiting_.end()) waiting_.push_back(ex);
  if (!timer_ || until < armed_) arm(until);
}

void LoopRunner::arm(Clock::time_point until) {
  if (timer_) {
    PyObject* r = PyObject_CallMethodObjArgs(timer_.get(), name<"cancel">(), nullptr);
    if (!r) PyErr_Clear();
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
    PyErr_Print();
  }
}

PyObject* LoopRunner::timer_fired(std::weak_ptr<LoopRunner>& weak, PyObject* args) {
  if (auto r = weak.lock(); r && !r->inherited()) return on_timer(*r, args);
  Py_RETURN_NONE;
}

PyObject* LoopRunner::on_timer(LoopRunner& r, PyObject*) {
  r.timer_ = Ref();
  const auto now = Clock::now();
  std::vector<std::weak_ptr<LoopExchange>> due;
  for (LoopExchange* ex : r.waiting_)
    if (ex->until() <= now) due.push_back(ex->weak_from_this());
  for (auto& weak : due) {
    if (auto ex = weak.lock()) {
      auto op = ex->op().shared_from_this();
      ex->on_time(now);
      r.advance(op.get());
    }
  }
  if (!r.waiting_.empty()) {
    auto first = std::min_element(r.waiting_.begin(), r.waiting_.end(),
                                  [](LoopExchange* a, LoopExchange* b) { return a->until() < b->until(); });
    if (!r.timer_ || (*first)->until() < r.armed_) r.arm((*first)->until());
  }
  Py_RETURN_NONE;
}

void LoopRunner::drop_released() {
  std::vector<std::shared_ptr<PortWatch>> stale;
  for (PortWatch* w : watches_)
    if (!w->serving && w->port()->released()) stale.push_back(w->shared_from_this());
  for (auto& w : stale) w->stop();
}

std::optional<std::string> LoopRunner::attach(const std::shared_ptr<modbus::PortFd>& port,
                                              std::shared_ptr<LoopExchange> ex) {
  std::shared_ptr<PortWatch> found;
  for (PortWatch* w : watches_)
    if (w->port() == port) found = w->shared_from_this();
  if (!found) {
    found = std::make_shared<PortWatch>(weak_from_this(), port);
    watches_.push_back(found.get());
  }
  found->serving = std::move(ex);
  if (found->on()) return std::nullopt;
  auto refused = found->start();
  if (refused) found->serving = nullptr;
  return refused;
}

void LoopRunner::detach(LoopExchange* ex, bool keep) {
  for (PortWatch* w : watches_) {
    if (w->serving.get() != ex) continue;
    auto watch = w->shared_from_this();
    watch->serving = nullptr;
    if (!keep) watch->stop();
    return;
  }
}

// ---- PortWatch ----

std::optional<std::string> PortWatch::start() {
  try {
    // The loop's handle owns the watch through this callback (and nothing owns the callback but
    // the loop).
    Ref callback = bridge::make_callable<PortWatch, readable>(shared_from_this());
    Ref fd = owned(PyLong_FromLong(port_->get()));
    auto runner = runner_.lock();
    if (!runner) return std::string("event loop gone");
    owned(PyObject_CallMethodObjArgs(runner->loop(), name<"add_reader">(), fd.get(), callback.get(), nullptr));
  } catch (const PyErrSet&) {
    return take_error_text();
  }
  on_ = true;
  return std::nullopt;
}

void PortWatch::stop() {
  if (!on_) return;
  on_ = false;
  auto keep = shared_from_this();  // the loop's handle may have held the last reference
  auto runner = runner_.lock();
  if (!runner) return;
  PyObject* fd = PyLong_FromLong(port_->get());
  PyObject* r = fd ? PyObject_CallMethodObjArgs(runner->loop(), name<"remove_reader">(), fd, nullptr) : nullptr;
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(fd);
}

PyObject* PortWatch::readable(PortWatch& w, PyObject*) {
  auto keep = w.shared_from_this();
  if (auto ex = w.serving)
    ex->on_readable();
  else
    w.stop();  // parked: not ours to read
  Py_RETURN_NONE;
}

// ---- LoopOp ----

void LoopOp::drive(modbus::RtuClient& client, Exchange& x, std::function<void(bool)> done) {
  auto ex = std::make_shared<LoopExchange>(shared_from_this(), client, x, std::move(done));
  ex->start();
}

bool LoopOp::cancelled() {
  if (starting) return false;
  PyObject* r = PyObject_CallMethodObjArgs(future_.get(), name<"cancelled">(), nullptr);
  const int yes = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  if (yes < 0) {
    PyErr_Print();
    return false;
  }
  return yes == 1;
}

void LoopOp::finish(std::exception_ptr e) noexcept {
  if (given_up) return;
  if (e) outcome_->panic = e;
  try {
    bridge::settle(future_.get(), *outcome_);
  } catch (const PyErrSet&) {
    PyErr_Print();
  } catch (...) {
  }
}

// ---- LoopExchange ----

LoopExchange::~LoopExchange() {
  if (ended_) return;
  // The loop let go of the watch unfinished: nothing will drive this exchange again.
  ended_ = true;
  io_.stop();
  op_->given_up = true;
  op_->runner().stop_waiting(this);
  auto done = std::move(done_);
  done(false);
  op_->runner().advance(op_.get());
}

void LoopExchange::advance(Step s) {
  for (;;) {
    if (!s.warn.empty()) {
      if (op_->cancelled()) return give_up();
      QZ_WARN(modbus::kCtxTarget, "{}", s.warn);
    }
    switch (s.kind) {
      case Step::Kind::Done:
        if (!io_.exchange().succeeded() && op_->cancelled()) return give_up();
        return end(true);
      case Step::Kind::Send:
        if (op_->cancelled()) return give_up();
        s = io_.send();
        continue;
      case Step::Kind::Receive:
        until_ = s.until;
        // A frame the port did not take at once is written as the port takes it.
        if (auto refused = watch(!io_.writing())) {
          s = io_.failed(*refused);
          continue;
        }
        op_->runner().wait_until(this, until_);
        return;
    }
  }
}

void LoopExchange::on_time(Clock::time_point now) {
  if (ended_ || now < until_) return;
  advance(io_.time_up());
}

void LoopExchange::on_readable() {
  if (ended_) return;
  auto keep = shared_from_this();
  advance(io_.read());
  auto op = op_;
  op->runner().advance(op.get());
}

PyObject* LoopExchange::writable(LoopExchange& ex, PyObject*) {
  auto keep = ex.shared_from_this();
  if (!ex.ended_ && ex.io_.writing()) {
    ex.advance(ex.io_.write_more());
    auto op = ex.op_;
    op->runner().advance(op.get());
  }
  Py_RETURN_NONE;
}

std::optional<std::string> LoopExchange::watch(bool reading) {
  if (reading) {
    unwatch_writes();
    if (reading_) return std::nullopt;
    if (auto refused = op_->runner().attach(port_, shared_from_this())) return refused;
    reading_ = true;
    return std::nullopt;
  }
  if (writing_) return std::nullopt;
  try {
    Ref callback = bridge::make_callable<LoopExchange, writable>(shared_from_this());
    Ref fd = owned(PyLong_FromLong(fd_));
    owned(PyObject_CallMethodObjArgs(op_->runner().loop(), name<"add_writer">(), fd.get(), callback.get(), nullptr));
  } catch (const PyErrSet&) {
    return take_error_text();
  }
  writing_ = true;
  return std::nullopt;
}

void LoopExchange::unwatch_writes() {
  if (!writing_) return;
  writing_ = false;
  PyObject* fd = PyLong_FromLong(fd_);
  PyObject* r = fd ? PyObject_CallMethodObjArgs(op_->runner().loop(), name<"remove_writer">(), fd, nullptr) : nullptr;
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(fd);
}

void LoopExchange::end(bool finished) {
  ended_ = true;
  io_.stop();
  op_->runner().stop_waiting(this);
  unwatch_writes();
  if (reading_) {
    reading_ = false;
    // The reader stays on for this port's next request on this loop, unless the line goes to its
    // worker next, whose replies would only wake this loop.
    op_->runner().detach(this, line_->bound_for_worker.load() == 0 && !port_->released());
  }
  auto done = std::move(done_);
  done(finished);  // queues the coroutine's resumption; the caller polls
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
    auto op = std::make_shared<LoopOp>(runner, future, std::move(outcome));
    asio::co_spawn(runner->io(), std::move(run), [op](std::exception_ptr e) { op->finish(e); });
    runner->advance(op.get());  // up to the request written and the port watched
    op->starting = false;
    return future;
  }
  auto bound = bound_for_worker(ctx->bound_for_worker(), std::move(run));
  return bridge::spawn_on(loop.get(), std::move(outcome), std::move(bound), ctx->executor());
}

}  // namespace qz::py
