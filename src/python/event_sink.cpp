#include "python/event_sink.h"

#include "utils/log.h"
#include "utils/runtime.h"

namespace qz::py {

EventGil::EventGil() noexcept {
  callback::Turn* turn = callback::Turn::current();
  if (!turn) {
    own_.emplace();
    held_ = own_->held();
    return;
  }
  if (turn->kept<Gil>()) {
    held_ = true;
    return;
  }
  held_ = turn->keep<Gil>().held();
  if (!held_) turn->drop();
}

EventCallable::~EventCallable() {
  Gil gil;
  if (gil.held()) {
    callable_ = Ref();
    first_text_ = Ref();
  } else {
    callable_.release();
    first_text_.release();
  }
}

Ref EventCallable::first_text(const std::string& text) {
  if (!first_text_ || first_ != text) {
    first_text_ = str(text);
    first_ = text;
  }
  return first_text_;
}

void EventCallable::report_error() noexcept {
  // The error is taken in any case: left set, it would fail the next call made on this thread.
  if (!log::enabled(log::Level::Error, report_.target)) {
    PyErr_Clear();
    return;
  }
  const std::string text = take_error_text(report_.form);
  QZ_ERROR(report_.target, "{}{}", report_.prefix, text);
}

namespace detail {
asio::any_io_executor queue_executor() { return bridge_runtime().executor(); }
}  // namespace detail

}  // namespace qz::py
