// The one UTF-8 walk, as the codec's check and the lossy reading of BLE texts use it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/debug_text.h"
#include "utils/utf8.h"

namespace qz {
namespace {

TEST(DeviceInformationText, InvalidBytesBecomeOneReplacementEach) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(lossy_utf8(B{0x41, 0xFF, 0x42}), "A\uFFFDB");
  EXPECT_EQ(lossy_utf8(B{0xE2, 0x82, 0x41}), "\uFFFDA");  // a cut sequence is one replacement
  EXPECT_EQ(lossy_utf8(B{0xE2, 0x82, 0xAC, 0x00, 0x20}), std::string("\u20AC\0 ", 3 + 2));
  EXPECT_EQ(lossy_utf8(B{0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD");  // no surrogates
  EXPECT_EQ(lossy_utf8(B{0xF0, 0x9F, 0x98}), "\uFFFD");
}

// Text is valid exactly when the lossy reading leaves it unchanged; the ASCII run check of the
// validator must not skip a bad byte that sits past the first eight.
TEST(Utf8, ValidExactlyWhenLossyReadingKeepsIt) {
  const std::vector<std::string> cases = {
      "", "plain ascii text, long enough for runs", "\xc3\xa9\xe6\x89\x8b\xf0\x9f\x91\x8b", "\xf4\x8f\xbf\xbf",
      "12345678\xff", "1234567\xc3", "\xc0\xaf", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "abcdefgh\xe2\x82", "\xe2\x82\xac"};
  for (const std::string& s : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    EXPECT_EQ(valid_utf8(p, s.size()), lossy_utf8({p, s.size()}) == s) << testing::PrintToString(s);
  }
}

// The two literals differ on purpose; the log literal replaces every byte of a cut sequence.
TEST(DebugLiterals, LogAndMessageRenderingsKeepTheirOwnRules) {
  EXPECT_EQ(quoted_debug_text("\xe2\x82" "A"), "\"\xef\xbf\xbd\xef\xbf\xbd" "A\"");
  EXPECT_EQ(quoted_debug_text("\xc2\xad\x01"), "\"\\u{ad}\\u{1}\"");
  std::string message;
  append_message_debug_string(message, "\xc2\xad\x01\x7f\"\xe2\x82");
  EXPECT_EQ(message, "\"\xc2\xad\\u{1}\\u{7f}\\\"\xe2\x82\"");
}

}  // namespace
}  // namespace qz
