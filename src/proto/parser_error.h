// Why the parser dropped one frame. Only ever logged; the parser then resynchronises.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "proto/codec/decode.h"
#include "proto/codec/json.h"
#include "proto/msg_type.h"

namespace qz {

namespace parser_error {
// The frame's MsgType byte matched no protobuf family the parser knows.
struct UnknownProtoType {
  MsgType msg_type;
};
struct UnsupportedHeaderVersion {
  MsgType msg_type;
  // This is the version byte as read from the frame, kept so the log shows what arrived.
  std::uint8_t version;
};
struct UnsupportedPayloadVersion {
  MsgType msg_type;
  std::uint8_t version;
};
struct InvalidSourceModule {
  MsgType msg_type;
  std::uint8_t module;
};
struct InvalidDestinationModule {
  MsgType msg_type;
  std::uint8_t module;
};
// Neither module byte is named alone here, because it is the source and destination pair that
// picks no direction.
struct InvalidModule {
  MsgType msg_type;
  std::uint8_t source;
  std::uint8_t destination;
};
// The payload's protobuf bytes failed to decode as the message of the chosen direction.
struct DecodingError {
  proto::ProtoDecodeError error;
};
struct JsonError {
  proto::JsonError error;
};
}  // namespace parser_error

using ParserError =
    std::variant<parser_error::UnknownProtoType, parser_error::UnsupportedHeaderVersion,
                 parser_error::UnsupportedPayloadVersion, parser_error::InvalidSourceModule,
                 parser_error::InvalidDestinationModule, parser_error::InvalidModule, parser_error::DecodingError,
                 parser_error::JsonError>;

// "InvalidModule(Vorak, 7, 9)"
std::string debug_text(const ParserError& error);

}  // namespace qz

// Lets a ParserError go straight into fmt format strings and log macros, printed as its
// debug_text.
template <>
struct fmt::formatter<qz::ParserError> : fmt::formatter<std::string_view> {
  // An optional '?' is accepted and skipped, so "{}" and "{:?}" print the same text. Any other
  // specifier is left for fmt to reject.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const qz::ParserError& e, Ctx& ctx) const {
    // Width and fill are not applied, because the text is written directly rather than through the
    // string_view base formatter.
    return fmt::format_to(ctx.out(), "{}", qz::debug_text(e));
  }
};
