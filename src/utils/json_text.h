// Compact JSON text for the few values the library writes as JSON itself.
#pragma once

#include <string>
#include <string_view>

namespace qz {

// Appends `text` (UTF-8) as a JSON string: quotation mark, backslash and control characters are
// escaped, everything else, slash and non-ASCII included, is written as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qz
