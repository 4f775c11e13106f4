// Decode and JSON throughput of the kit's sample packets, the messages decoded for every frame of
// a sensor stream. bench/proto_codec_bench.py runs this beside the Python protobuf runtime on the
// same bytes (it sets QZ_PROTO_BENCH_DUMP to a directory to receive them).
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/codec/codec.h"
#include "proto/codec/message_pool.h"

namespace {

using qz::uvo_proto::SensorApp;

// An AFE packet: eight channels of ten 24-bit samples.
std::vector<std::uint8_t> afe_packet() {
  SensorApp m;
  m.set_msg_id(4711);
  auto* afe = m.mutable_afe_data();
  afe->set_seq_num(123456);
  afe->set_lead_off_bits(0x0F);
  for (int ch = 0; ch < 8; ++ch) {
    std::string samples(30, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>((ch * 31 + i * 7) & 0xFF);
    afe->add_channel_adc_value(samples);
  }
  return qz::proto::encode(m);
}

// An IMU packet: ten accelerometer and gyroscope samples (3 x 16 bit each) and ten Euler triples.
std::vector<std::uint8_t> imu_packet() {
  SensorApp m;
  m.set_msg_id(4712);
  auto* imu = m.mutable_imu_data();
  imu->set_seq_num(98765);
  std::string acc(60, '\0'), gyro(60, '\0');
  for (std::size_t i = 0; i < 60; ++i) {
    acc[i] = static_cast<char>(i * 3);
    gyro[i] = static_cast<char>(255 - i);
  }
  imu->set_acc_raw_data(acc);
  imu->set_gyro_raw_data(gyro);
  for (int i = 0; i < 30; ++i) imu->add_eular_raw_data(static_cast<float>(i) * 1.25f - 17.5f);
  imu->set_port(qz::uvo_proto::Port::PORT_A);
  return qz::proto::encode(m);
}

const std::vector<std::uint8_t>& payload(int which) {
  static const std::vector<std::uint8_t> packets[] = {afe_packet(), imu_packet()};
  return packets[which];
}

// Writes the payloads for the Python side before any benchmark runs.
const bool dumped = [] {
  if (const char* dir = std::getenv("QZ_PROTO_BENCH_DUMP")) {
    const char* names[] = {"afe.bin", "imu.bin"};
    for (int i = 0; i < 2; ++i) {
      std::ofstream(std::string(dir) + "/" + names[i], std::ios::binary)
          .write(reinterpret_cast<const char*>(payload(i).data()), static_cast<std::streamsize>(payload(i).size()));
    }
  }
  return true;
}();

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A fresh message built from nothing for every payload.
void BM_Decode(benchmark::State& state) {
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = qz::proto::decode<SensorApp>(bytes);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes.size());
}

// Decoding into one message cleared with Clear() (which frees its sub-messages) before each payload.
void BM_DecodeReuse(benchmark::State& state) {
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  SensorApp m;
  for (auto _ : state) {
    m.Clear();
    if (!qz::proto::merge(m, bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  report(state, bytes.size());
}

// Decoding as a stream parser does: into a pooled message that returns when dropped.
void BM_DecodePooled(benchmark::State& state) {
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  const auto& info = qz::proto::message_info(SensorApp::descriptor());
  const auto pool = qz::proto::MessagePool::create();
  for (auto _ : state) {
    auto r = qz::proto::MessagePool::decode(pool, info, bytes);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes.size());
}

void BM_Json(benchmark::State& state) {
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  const auto m = qz::proto::decode<SensorApp>(bytes);
  for (auto _ : state) {
    auto json = qz::proto::to_json(*m);
    benchmark::DoNotOptimize(json);
  }
  report(state, bytes.size());
}

BENCHMARK(BM_Decode)->ArgName("packet")->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeReuse)->ArgName("packet")->Arg(0)->Arg(1);
BENCHMARK(BM_DecodePooled)->ArgName("packet")->Arg(0)->Arg(1);
BENCHMARK(BM_Json)->ArgName("packet")->Arg(0)->Arg(1);

}  // namespace
