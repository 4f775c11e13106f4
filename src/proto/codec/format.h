// Text pieces shared by the debug writer and the JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/debug_text.h"
#include "utils/json_text.h"

namespace qz::proto {

// "text" with backslash escapes for the quote, the backslash and control characters.
using ::qz::append_message_debug_string;
// "text" with the JSON escapes: \" \\ \b \f \n \r \t, other controls as \u00xx, the rest as is.
using ::qz::append_json_string;
// Standard Base64 with "=" fill.
void append_base64(std::string& out, std::string_view bytes);

// Shortest decimal that reads back to the same float. Debug: plain with at least one fraction
// digit for 1e-4 <= |x| < 1e16 and zero, else exponent form ("1e16", "1.5e-5"); "NaN", "inf".
void append_float_debug(std::string& out, float value);
// JSON number: plain with ".0" after an integral value for 1e-6 <= |x| < 1e13 and zero, else
// exponent form ("1e-7", "1.5e30"); null when not finite.
void append_float_json(std::string& out, float value);

void append_decimal(std::string& out, std::uint64_t value);
void append_decimal(std::string& out, std::int64_t value);

}  // namespace qz::proto
