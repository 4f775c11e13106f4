/*
 * Builds an error's printable text from its cause chain, and wraps an error under a new outer
 * message.
 */
#include "utils/result.h"

namespace qz {

std::string Error::full_text() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    " + causes.front();
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) out += "\n    " + std::to_string(i) + ": " + causes[i];
  }
  return out;
}

Error Error::context(std::string outer) const {
  Error e{std::move(outer)};
  e.kind = kind;
  e.causes.reserve(causes.size() + 1);
  // The wrapped message goes first, keeping causes outermost first: "b" with cause "c", wrapped in
  // "a", gives causes ["b", "c"].
  e.causes.push_back(message);
  e.causes.insert(e.causes.end(), causes.begin(), causes.end());
  return e;
}

}  // namespace qz
