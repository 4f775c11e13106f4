// Feeds arbitrary bytes to a parser of any MsgType, once whole and once in chunks of sizes taken
// from the input: no crash, no sanitizer report, and both must publish the same messages. Every
// published message is also printed and rendered as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/msg_parser.h"

namespace {

using qz::MsgType;

constexpr MsgType kTypes[] = {MsgType::Talmera, MsgType::Qualbe, MsgType::Dresko, MsgType::DreskoV1_5,
                              MsgType::Fennik,  MsgType::FennikV2, MsgType::Gostavel, MsgType::Wopa,
                              MsgType::KEV,     MsgType::Sklane, MsgType::Vorak,    MsgType::Halvix,
                              MsgType::Uvo,     MsgType::Brumo,  MsgType::Yentra,   MsgType::Nemi};

std::vector<std::string> published(qz::MessageReceiver& rx, MsgType type) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    auto* shared = std::get_if<1>(&r);
    if (shared == nullptr) break;
    const qz::DeviceMessage* item = shared->get();
    const bool kit = item->message.uvo() != nullptr;
    if ((kit && type != MsgType::Uvo) || (!kit && type != MsgType::Vorak)) std::abort();
    std::string json;
    if (!qz::to_json(item->message, json) && !kit) std::abort();  // hand messages were checked
    out.push_back(qz::debug_text(item->message));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const MsgType type = kTypes[data[0] % std::size(kTypes)];
  std::uint32_t chunk_seed = data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  qz::MessageParser whole("fuzz", type);
  qz::MessageReceiver whole_rx = whole.subscribe();
  whole.receive_data(stream);

  qz::MessageParser chunked("fuzz", type);
  qz::MessageReceiver chunked_rx = chunked.subscribe();
  for (std::size_t at = 0; at < stream.size();) {
    chunk_seed = chunk_seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (chunk_seed >> 16) % 64);
    chunked.receive_data(stream.subspan(at, n));
    if (n == 3) chunked.receive_data({});  // empty chunks change nothing
    at += n;
  }
  if (published(whole_rx, type) != published(chunked_rx, type)) std::abort();
  return 0;
}
