// Decoder fuzzer: the first byte picks a message type of either schema, the rest is its payload.
// A payload that decodes must also encode, print and render, and its encoding must decode again to
// the same encoding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/codec/codec.h"

namespace {

const std::vector<const google::protobuf::Descriptor*>& types() {
  static const auto all = qz::proto::all_message_types();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* d = types()[data[0] % types().size()];
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  if (!qz::proto::merge(*m, {data + 1, size - 1})) return 0;

  const auto bytes = qz::proto::encode(*m);
  (void)qz::proto::debug_text(*m);
  (void)qz::proto::debug_text(*m, {.pretty = true, .hex = qz::proto::DebugStyle::Hex::Lower});
  (void)qz::proto::to_json(*m);

  std::unique_ptr<google::protobuf::Message> again(m->New());
  if (!qz::proto::merge(*again, bytes) || qz::proto::encode(*again) != bytes) std::abort();
  return 0;
}
