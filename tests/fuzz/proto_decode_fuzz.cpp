// Decoder fuzzer: the first byte picks a message type of either schema, the rest is its payload.
// A payload that decodes must also encode, print and render, and its encoding must decode again to
// the same encoding. Decoding into a message reused across inputs must give the same result as a
// fresh decode, whatever the inputs before left in it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "proto/codec/codec.h"

namespace {

const std::vector<const google::protobuf::Descriptor*>& types() {
  static const auto all = qz::proto::all_message_types();
  return all;
}

qz::proto::ReusableMessage& reused(const google::protobuf::Descriptor* d) {
  static std::map<const google::protobuf::Descriptor*, std::unique_ptr<qz::proto::ReusableMessage>> all;
  auto& slot = all[d];
  if (!slot) slot = std::make_unique<qz::proto::ReusableMessage>(qz::proto::message_info(d));
  return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* d = types()[data[0] % types().size()];
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  const auto status = qz::proto::merge(*m, {data + 1, size - 1});
  auto& again_into = reused(d);
  const auto reused_status = qz::proto::decode_into(again_into, {data + 1, size - 1});
  if (status.has_value() != reused_status.has_value()) std::abort();
  if (!status) {
    if (!(status.error() == reused_status.error())) std::abort();
    return 0;
  }
  if (qz::proto::encode(again_into.message()) != qz::proto::encode(*m) ||
      qz::proto::debug_text(again_into.message()) != qz::proto::debug_text(*m))
    std::abort();

  const auto bytes = qz::proto::encode(*m);
  (void)qz::proto::debug_text(*m);
  (void)qz::proto::debug_text(*m, {.pretty = true, .hex = qz::proto::DebugStyle::Hex::Lower});
  (void)qz::proto::to_json(*m);

  std::unique_ptr<google::protobuf::Message> again(m->New());
  if (!qz::proto::merge(*again, bytes) || qz::proto::encode(*again) != bytes) std::abort();
  return 0;
}
