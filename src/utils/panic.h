// A broken internal invariant. Synchronous Python calls raise it as the fatal-error exception
// (a BaseException); inside an awaitable it rejects the future with the fatal-operation exception.
#pragma once

#include <stdexcept>
#include <string>

namespace qz {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace qz
