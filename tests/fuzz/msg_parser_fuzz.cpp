// Feeds arbitrary bytes to a reader of any MsgType, once whole and once in chunks of sizes taken
// from the input: no crash, no sanitizer report, and both runs must hand on the same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/frame_reader.h"

namespace {

using qz::MsgType;

constexpr MsgType kTypes[] = {MsgType::Talmera, MsgType::Qualbe, MsgType::Dresko, MsgType::DreskoV1_5,
                              MsgType::Fennik,  MsgType::FennikV2, MsgType::Gostavel, MsgType::Wopa,
                              MsgType::KEV,     MsgType::Sklane, MsgType::Vorak,    MsgType::Halvix,
                              MsgType::Uvo,     MsgType::Brumo,  MsgType::Yentra,   MsgType::Nemi};

struct Sink : qz::FrameSink {
  explicit Sink(MsgType t) : type(t) {}
  std::optional<qz::ParserError> on_frame(const qz::FrameView& f) override {
    if (type != MsgType::Uvo && type != MsgType::Vorak) std::abort();  // no decoder for this type
    frames.emplace_back(f.payload.begin(), f.payload.end());
    frames.back().push_back(f.source);
    frames.back().push_back(f.destination);
    // Refuse some frames the way a decoder refuses a module pair, to exercise resynchronisation.
    if (f.source == 0xEE) return qz::parser_error::InvalidModule{type, f.source, f.destination};
    return std::nullopt;
  }
  MsgType type;
  std::vector<std::vector<std::uint8_t>> frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const MsgType type = kTypes[data[0] % std::size(kTypes)];
  std::uint32_t chunk_seed = data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  Sink whole(type);
  qz::FrameReader(type).receive(stream, whole);

  Sink chunked(type);
  qz::FrameReader reader(type);
  for (std::size_t at = 0; at < stream.size();) {
    chunk_seed = chunk_seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (chunk_seed >> 16) % 64);
    reader.receive(stream.subspan(at, n), chunked);
    if (n == 3) reader.receive({}, chunked);  // empty chunks change nothing
    at += n;
  }
  if (whole.frames != chunked.frames) std::abort();
  return 0;
}
