/*
 * Builds the two debug literals. quoted_debug_text decodes the text one UTF-8 step at a time, so
 * it can escape invisible code points and replace malformed bytes. append_message_debug_string
 * walks raw bytes and escapes only the ASCII controls. Both try the named escapes first and fall
 * back to the braced hexadecimal form.
 */
#include "utils/debug_text.h"

#include <cstdint>

#include "utils/utf8.h"

namespace qz {
namespace {

// The escapes both literals write; false for any other character.
bool append_named_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default: return false;
  }
}

// "\u{1b}": the code point in lowercase hexadecimal without leading zeros.
void append_code_point_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

bool is_ascii_control(char32_t c) { return c < 0x20 || c == 0x7F; }

// Control characters and the invisible formatting characters a reader could not see in a log.
bool is_invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string quoted_debug_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (!step.valid) {
      // Each of the step.length bytes of the malformed sequence becomes its own U+FFFD.
      for (std::size_t k = 0; k < step.length; ++k) out += kReplacementUtf8;
    } else if (!append_named_escape(out, step.code_point)) {
      if (is_invisible(step.code_point))
        append_code_point_escape(out, step.code_point);
      else
        out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  out += '"';
  return out;
}

void append_message_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // The cast makes bytes from 0x80 up compare above the control range, so non-ASCII bytes are
    // copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (append_named_escape(out, c)) continue;
    if (is_ascii_control(c))
      append_code_point_escape(out, c);
    else
      out += ch;
  }
  out += '"';
}

}  // namespace qz
