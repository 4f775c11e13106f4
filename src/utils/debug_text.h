// Debug texts of values in log records.
#pragma once

#include <string>
#include <string_view>

namespace qz {

// `text` as a double-quoted literal: quotes, backslashes and control or invisible characters
// escaped ("\n", "\u{1b}"), everything else, single quotes included, as it is. Malformed UTF-8
// becomes U+FFFD.
std::string quoted_debug_text(std::string_view text);

}  // namespace qz
