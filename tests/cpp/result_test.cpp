/*
 * Checks how Error renders its message and cause chain: a single cause is indented under "Caused
 * by:", and two or more causes are numbered from 0. context() moves the old message to the front
 * of the causes.
 */
#include <gtest/gtest.h>

#include "utils/result.h"

namespace qz {
namespace {

struct FullTextCase {
  const char* name;
  Error error;
  const char* text;
};

class FullText : public ::testing::TestWithParam<FullTextCase> {};

TEST_P(FullText, Renders) { EXPECT_EQ(GetParam().error.full_text(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Error, FullText,
    ::testing::Values(FullTextCase{"plain", Error("Timed out"), "Timed out"},
                      FullTextCase{"one_cause", Error("outer", {"inner"}), "outer\n\nCaused by:\n    inner"},
                      FullTextCase{"two_causes", Error("outer", {"a", "b"}),
                                   "outer\n\nCaused by:\n    0: a\n    1: b"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Error, ContextPushesMessageIntoCauses) {
  Error e = Error("inner", {"root"}).context("outer");
  EXPECT_EQ(e.full_text(), "outer\n\nCaused by:\n    0: inner\n    1: root");
}

}  // namespace
}  // namespace qz
