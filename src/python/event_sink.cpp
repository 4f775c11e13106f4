#include "python/event_sink.h"

namespace qz::py {

EventGil::EventGil() noexcept {
  callback::Turn* turn = callback::Turn::current();
  if (!turn) {
    own_.emplace();
    held_ = own_->held() && !shutting_down();
    return;
  }
  if (turn->kept<Gil>()) {
    held_ = !shutting_down();
    threads::ProgramSignals::refresh();  // the turn's stretch of the program's mask, for this call
    return;
  }
  const bool locked = turn->keep<Gil>().held();
  if (!locked) turn->drop();
  held_ = locked && !shutting_down();
}

EventCallable::~EventCallable() {
  Gil gil;
  if (gil.held()) {
    // Letting go of the callable may run Python code (its __del__, of what it holds).
    call_named(name_, [callable = callable_.release(), text = first_text_.release()] {
      Py_XDECREF(callable);
      Py_XDECREF(text);
    });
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

void EventCallable::report_error() { log_error(report_.target, report_.prefix, report_.form); }

}  // namespace qz::py
