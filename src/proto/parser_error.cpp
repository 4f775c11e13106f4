/*
 * Renders a ParserError as one line naming its alternative and then its fields in declaration
 * order, as in "UnsupportedPayloadVersion(Vorak, 2)". std::visit dispatches to the overload that
 * matches the held alternative.
 */
#include "proto/parser_error.h"

namespace qz {

std::string debug_text(const ParserError& error) {
  using namespace parser_error;
  // There is one overload per ParserError alternative. std::visit needs every alternative covered,
  // so an alternative added to the variant without an overload here stops compiling.
  struct Visitor {
    std::string operator()(const UnknownProtoType& e) const { return fmt::format("UnknownProtoType({})", e.msg_type); }
    std::string operator()(const UnsupportedHeaderVersion& e) const {
      return fmt::format("UnsupportedHeaderVersion({}, {})", e.msg_type, e.version);
    }
    std::string operator()(const UnsupportedPayloadVersion& e) const {
      return fmt::format("UnsupportedPayloadVersion({}, {})", e.msg_type, e.version);
    }
    std::string operator()(const InvalidSourceModule& e) const {
      return fmt::format("InvalidSourceModule({}, {})", e.msg_type, e.module);
    }
    std::string operator()(const InvalidDestinationModule& e) const {
      return fmt::format("InvalidDestinationModule({}, {})", e.msg_type, e.module);
    }
    std::string operator()(const InvalidModule& e) const {
      return fmt::format("InvalidModule({}, {}, {})", e.msg_type, e.source, e.destination);
    }
    // The two wrapped codec errors defer to their own debug_text. Their detail appears inside the
    // parentheses.
    std::string operator()(const DecodingError& e) const { return "DecodingError(" + e.error.debug_text() + ")"; }
    std::string operator()(const JsonError& e) const { return "JsonError(" + e.error.debug_text() + ")"; }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace qz
