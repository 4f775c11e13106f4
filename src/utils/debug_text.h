// The debug literals of text: a string in double quotes with backslash escapes. Two renderings,
// each serving its own output; they share the escapes of the quote, the backslash and the common
// controls and differ in what else they escape.
#pragma once

#include <string>
#include <string_view>

namespace qz {

// The literal of a text value in log records (device info, port descriptions, BLE names and ids):
// quotes, backslashes and control or invisible characters escaped ("\n", "\u{1b}", "\u{200b}"),
// everything else, single quotes included, as it is. Each byte of malformed UTF-8 becomes U+FFFD.
std::string quoted_debug_text(std::string_view text);

// The literal of a string field in a decoded message's debug text, and of the codec's error texts:
// only the quote, the backslash and the ASCII controls are escaped; every other byte, non-ASCII
// text included, is written as it is.
void append_message_debug_string(std::string& out, std::string_view text);

}  // namespace qz
