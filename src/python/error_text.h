// The debug text of a Python exception that native code caught and does not pass on.
#pragma once

#include <string>

namespace qz::py {

// Fetches (and clears) the pending Python error and describes it as
// "PyErr { type: <class 'E'>, value: E('...'), traceback: Some(<traceback object at 0x...>) }"
// ("traceback: None" without one). Needs the interpreter lock and a pending error.
std::string fetch_error_debug_text();

}  // namespace qz::py
