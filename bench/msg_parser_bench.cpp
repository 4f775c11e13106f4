// Checksums, and the parser on a stream of kit sample frames fed in serial-sized chunks: framing
// alone (prefix search, length, CRC-16, consumption) and end to end (framing, decoding, publishing).
// bench/msg_parser_bench.py runs this beside a reference parser in Python over the same bytes
// (it sets QZ_PARSER_BENCH_DUMP to a file to receive them). Last, the same parser on what a hostile
// sender can make it do: nothing but kit headers that each claim a 64 KiB payload.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "kit_frames.h"
#include "proto/msg_parser.h"
#include "utils/crc.h"
#include "utils/log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n) {
  Bytes v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

using qz::bench::sample_bytes;
using qz::bench::sensor_frame;

// About 64 KiB of what a streaming kit sends: per round four EEG packets (8 channels of ten 24-bit
// samples), one IMU packet (raw accelerometer and gyroscope, Euler angles) and one magnetometer
// packet.
struct Stream {
  Bytes bytes;
  std::size_t frames = 0;
};

const Stream& kit_stream() {
  static const Stream s = [] {
    Stream out;
    for (std::uint32_t seq = 0; out.bytes.size() < 64 * 1024; ++seq) {
      std::vector<qz::uvo_proto::SensorApp> round(6);
      for (int i = 0; i < 4; ++i) {
        auto* afe = round[i].mutable_afe_data();
        afe->set_seq_num(seq * 4 + i);
        for (int ch = 0; ch < 8; ++ch) afe->add_channel_adc_value(sample_bytes(30, seq * 8 + ch));
      }
      auto* imu = round[4].mutable_imu_data();
      imu->set_seq_num(seq);
      imu->set_acc_raw_data(sample_bytes(60, seq));
      imu->set_gyro_raw_data(sample_bytes(60, ~seq));
      for (int i = 0; i < 30; ++i) imu->add_eular_raw_data(static_cast<float>(i) * 1.25f);
      auto* mag = round[5].mutable_mag_data();
      mag->set_seq_num(seq);
      mag->set_mag_raw_data(sample_bytes(60, seq + 7));
      for (const auto& m : round) {
        const Bytes f = sensor_frame(m);
        out.bytes.insert(out.bytes.end(), f.begin(), f.end());
        ++out.frames;
      }
    }
    return out;
  }();
  return s;
}

const bool dumped = [] {
  if (const char* path = std::getenv("QZ_PARSER_BENCH_DUMP")) {
    const Bytes& b = kit_stream().bytes;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  return true;
}();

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

// Kit headers back to back, each claiming a 65,535-byte payload: once the first claim is complete,
// every 11 bytes complete another, whose checksum fails over its 64 KiB.
const Stream& false_headers() {
  static const Stream s = [] {
    const Bytes head{'Z', 'U', 'V', 'K', 2, 12, 0xFF, 0xFF, 3, 1, 0};
    Stream out;
    while (out.bytes.size() < 128 * 1024) out.bytes.insert(out.bytes.end(), head.begin(), head.end());
    return out;
  }();
  return s;
}

template <class Feed>
void run_stream(benchmark::State& state, Feed&& feed, const Stream& s = kit_stream()) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
    for (std::size_t at = 0; at < s.bytes.size(); at += chunk)
      feed(std::span(s.bytes).subspan(at, std::min(chunk, s.bytes.size() - at)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * s.frames), benchmark::Counter::kIsRate);
}

struct CountingSink : qz::FrameSink {
  std::optional<qz::ParserError> on_frame(const qz::FrameView& f) override {
    benchmark::DoNotOptimize(f.payload.data());
    ++frames;
    return std::nullopt;
  }
  std::size_t frames = 0;
};

// Framing alone: every frame found and checked, its payload left undecoded. Argument: chunk size.
void BM_framing_crc_only(benchmark::State& state) {
  qz::FrameReader reader(qz::MsgType::Uvo);
  CountingSink sink;
  run_stream(state, [&](std::span<const std::uint8_t> chunk) { reader.receive(chunk, sink); });
  if (sink.frames != kit_stream().frames * state.iterations()) state.SkipWithError("frames lost");
}
BENCHMARK(BM_framing_crc_only)->ArgName("chunk")->Arg(256)->Arg(4096);

// The whole parser: framing, decoding, publishing, and one subscriber taking every message after
// each chunk, as a message stream does. Argument: chunk size.
void BM_parse_end_to_end(benchmark::State& state) {
  qz::MessageParser parser("bench", qz::MsgType::Uvo);
  qz::MessageReceiver rx = parser.subscribe();
  std::size_t received = 0;
  run_stream(state, [&](std::span<const std::uint8_t> chunk) {
    parser.receive_data(chunk);
    for (auto r = rx.try_recv(); r.index() == 1; r = rx.try_recv()) ++received;
  });
  if (received != kit_stream().frames * state.iterations()) state.SkipWithError("messages lost");
}
BENCHMARK(BM_parse_end_to_end)->ArgName("chunk")->Arg(256)->Arg(4096);

// The false headers through the whole parser, its records formatted as at Python's default level
// (Warn and above) and dropped. Per byte, against BM_parse_end_to_end: what such a sender costs.
struct DroppingLogger : qz::log::Logger {
  bool enabled(qz::log::Level, std::string_view) const override { return true; }
  void log(const qz::log::Record& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

void BM_parse_false_headers(benchmark::State& state) {
  static const bool installed = qz::log::set_logger(new DroppingLogger, qz::log::Level::Warn);
  benchmark::DoNotOptimize(installed);
  qz::MessageParser parser("bench", qz::MsgType::Uvo);
  run_stream(state, [&](std::span<const std::uint8_t> chunk) { parser.receive_data(chunk); }, false_headers());
}
BENCHMARK(BM_parse_false_headers)->ArgName("chunk")->Arg(4096);

}  // namespace
