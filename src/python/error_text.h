// The one text of a Python exception that native code caught and does not pass on.
#pragma once

#include <string>

namespace qz::py {

enum class ErrorForm {
  // str() of the exception ("error" when there is none): the message a caller passes on.
  message,
  // "PyErr { type: <class 'E'>, value: E('...'), traceback: Some(<traceback object at 0x...>) }"
  // ("traceback: None" without one).
  debug,
  // As `debug`, with the traceback's own lines instead of its object: Some("  File ...").
  debug_trace,
};

// Fetches (and clears) the pending Python error and renders it in `form`. Needs the interpreter
// lock and a pending error.
std::string take_error_text(ErrorForm form = ErrorForm::message);

}  // namespace qz::py
