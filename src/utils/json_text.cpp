/*
 * Writes text as a JSON string, appending each unescaped run in one piece and escaping only the
 * bytes that JSON requires.
 */
#include "utils/json_text.h"

namespace qz {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, other than the quote and the backslash, just extend the pending run;
    // non-ASCII bytes are never escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Flushes the run left after the last escape, or the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace qz
