// The one text of a Python exception that native code caught and does not pass on.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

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

// A pending Python error that no caller will see (the code that met it cannot pass it on): an
// Error record at `target`, `what` followed by the error's text in `form`. The error is taken in
// any case (left set, it would fail the next call made on this thread); it is only rendered when a
// logger wants the record, which names the caller's file and line. Never printed: stderr bypasses
// the user's logging, and printing would also set sys.last_value as if the interactive prompt had
// failed. An interruption on a thread of the program's is no such error: it is kept for the
// module's call it came in (keep_interruption), and no record is made.
void log_error(std::string_view target, std::string_view what, ErrorForm form,
               std::source_location at = std::source_location::current());

}  // namespace qz::py
