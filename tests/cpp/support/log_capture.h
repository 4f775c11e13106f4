// Collects every log record of the library so tests can assert on levels, targets and texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace qz::testing {

struct Captured {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lk(m_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Captured> take() {
    std::lock_guard lk(m_);
    return std::exchange(records_, {});
  }
  void clear() { take(); }

 private:
  std::mutex m_;
  std::vector<Captured> records_;
};

// The one capture installed for the whole test binary (at Trace, so every record is seen).
LogCapture& logs();

}  // namespace qz::testing
