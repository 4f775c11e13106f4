// Checksums and frame reading on a stream of kit sample frames, fed in serial-sized chunks.
#include <benchmark/benchmark.h>

#include <vector>

#include "proto/frame_reader.h"
#include "proto/msg_builder.h"
#include "utils/crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n) {
  Bytes v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

// About 64 KiB of back-to-back kit frames from a sensor, each with a sample-sized payload.
Bytes sample_stream(std::size_t payload_len, std::size_t* frames) {
  Bytes stream;
  const Bytes payload = random_bytes(payload_len);
  *frames = 0;
  while (stream.size() < 64 * 1024) {
    Bytes f = qz::uvo_message_builder().build_frame(payload, 1);
    f[8] = 3;  // from the sensor to the application
    f[9] = 1;
    const std::uint16_t crc = qz::crc16_modbus(std::span(f).first(f.size() - 2));
    f[f.size() - 2] = static_cast<std::uint8_t>(crc);
    f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    stream.insert(stream.end(), f.begin(), f.end());
    ++*frames;
  }
  return stream;
}

void BM_crc16_modbus(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qz::crc16_modbus(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc16_modbus)->Arg(64)->Arg(4096)->Arg(65536);

void BM_crc32_words(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qz::crc32_words(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc32_words)->Arg(64)->Arg(4096)->Arg(65536);

struct CountingSink : qz::FrameSink {
  std::optional<qz::ParserError> on_frame(const qz::FrameView& f) override {
    benchmark::DoNotOptimize(f.payload.data());
    ++frames;
    return std::nullopt;
  }
  std::size_t frames = 0;
};

// Framing alone: prefix search, length, CRC-16 check, consumption; the payload is not decoded.
// Arguments: payload length, chunk size.
void BM_framing_crc_only(benchmark::State& state) {
  std::size_t frames_per_stream = 0;
  const Bytes stream = sample_stream(static_cast<std::size_t>(state.range(0)), &frames_per_stream);
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  qz::FrameReader reader(qz::MsgType::Uvo);
  CountingSink sink;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      reader.receive(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), sink);
  }
  if (sink.frames != frames_per_stream * state.iterations()) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(sink.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_framing_crc_only)->Args({180, 4096})->Args({180, 256})->Args({40, 4096});

}  // namespace
