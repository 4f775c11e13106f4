/*
 * Installs one log capture at Trace level before the tests run, reachable through logs().
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qz::testing {
namespace {
LogCapture* g_capture = nullptr;
}
LogCapture& logs() { return *g_capture; }
}  // namespace qz::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qz::testing::g_capture = new qz::testing::LogCapture();
  qz::log::set_logger(qz::testing::g_capture, qz::log::Level::Trace);
  return RUN_ALL_TESTS();
}
