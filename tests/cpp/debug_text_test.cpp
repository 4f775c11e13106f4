#include <gtest/gtest.h>

#include <string>

#include "ble/types.h"
#include "utils/debug_text.h"

namespace qz {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  const char* out;
};

class QuotedDebugText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedDebugText, Escapes) { EXPECT_EQ(quoted_debug_text(GetParam().in), GetParam().out); }

// Each instance is named after its case, so a failure shows which input it was.
INSTANTIATE_TEST_SUITE_P(
    Text, QuotedDebugText,
    ::testing::Values(QuoteCase{"empty", "", "\"\""},
                      QuoteCase{"plain_and_single_quote", "it's QZ-1", "\"it's QZ-1\""},
                      QuoteCase{"double_quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{"named_controls", "\n\r\t", "\"\\n\\r\\t\""},
                      QuoteCase{"nul", std::string("a\0b", 3), "\"a\\0b\""},
                      QuoteCase{"other_controls", "\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
                      QuoteCase{"c1_control", "\xc2\x85", "\"\\u{85}\""},
                      QuoteCase{"invisible_format", "a\xe2\x80\x8b", "\"a\\u{200b}\""},
                      QuoteCase{"printable_unicode", "\xc3\xa9\xe6\x89\x8b\xf0\x9f\x91\x8b",
                                "\"\xc3\xa9\xe6\x89\x8b\xf0\x9f\x91\x8b\""},
                      QuoteCase{"malformed_utf8", "a\xff\xc3", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
                      QuoteCase{"overlong_utf8", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BLEDeviceInfo, DebugTextQuotesEveryField) {
  // Fields go in as manufacturer, model, serial, hardware, firmware; the empty hardware field
  // still prints as a pair of quotes.
  ble::BLEDeviceInfo info{"QZ", "Band \"2\"", "it's", "", "1.0\n"};
  EXPECT_EQ(info.debug_text(),
            "BLEDeviceInfo { manufacturer: \"QZ\", model: \"Band \\\"2\\\"\", serial: \"it's\", hardware: \"\", "
            "firmware: \"1.0\\n\" }");
}

}  // namespace
}  // namespace qz
