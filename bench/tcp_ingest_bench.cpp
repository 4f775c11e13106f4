// TCP loopback ingest into a parser: a peer thread writes a stream of kit sample frames; the
// client (TcpClient read loop, a feeder with its parser copy, and one subscriber taking every
// decoded message) runs on one io_context thread, whose CPU time is measured.
//
//   tcp_ingest_bench [megabytes=256] [seconds_at_real_rate=5]
//
// First: as fast as the peer can write (MB/s, frames/s, client CPU share). Then: at the kit's
// highest real data rate (AFE 8 channels at 2000 samples/s, IMU 400 Hz, flex 6 channels at 200 Hz,
// magnetometer 100 Hz), the client's CPU time per second of stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit_frames.h"
#include "proto/msg_parser.h"
#include "proto/msg_stream.h"
#include "utils/broadcast_next.h"
#include "utils/tcp_client.h"

namespace {

using qz::bench::Bytes;
using Clock = std::chrono::steady_clock;

using qz::bench::sample_bytes;
using qz::bench::sensor_frame;

// One second of the kit at its highest real rate: 200 AFE packets (8 channels x 10 samples x 3
// bytes), 40 IMU packets (10 accelerometer and gyroscope samples), 20 flex packets (6 channels x
// 10 samples) and 10 magnetometer packets, interleaved.
struct Second {
  Bytes bytes;
  std::size_t frames = 0;
  std::vector<std::size_t> ends;  // end offset of each frame
};

Second kit_second(std::uint32_t base) {
  Second s;
  auto add = [&](const qz::uvo_proto::SensorApp& m) {
    Bytes f = sensor_frame(m);
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    s.ends.push_back(s.bytes.size());
    ++s.frames;
  };
  for (std::uint32_t i = 0; i < 200; ++i) {
    qz::uvo_proto::SensorApp m;
    auto* afe = m.mutable_afe_data();
    afe->set_seq_num(base * 200 + i);
    for (int ch = 0; ch < 8; ++ch) afe->add_channel_adc_value(sample_bytes(30, i * 8 + ch));
    add(m);
    if (i % 5 == 0) {
      qz::uvo_proto::SensorApp imu;
      imu.mutable_imu_data()->set_seq_num(base * 40 + i / 5);
      imu.mutable_imu_data()->set_acc_raw_data(sample_bytes(60, i));
      imu.mutable_imu_data()->set_gyro_raw_data(sample_bytes(60, ~i));
      add(imu);
    }
    if (i % 10 == 0) {
      qz::uvo_proto::SensorApp flex;
      flex.mutable_flex_data()->set_seq_num(base * 20 + i / 10);
      for (int ch = 0; ch < 6; ++ch) flex.mutable_flex_data()->add_channel_adc_value(sample_bytes(20, i + ch));
      add(flex);
    }
    if (i % 20 == 0) {
      qz::uvo_proto::SensorApp mag;
      mag.mutable_mag_data()->set_seq_num(base * 10 + i / 20);
      mag.mutable_mag_data()->set_mag_raw_data(sample_bytes(60, i + 3));
      add(mag);
    }
  }
  return s;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

void send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// The client side on one thread: connect, feed a parser, take every decoded message. Returns
// when `frames` messages were taken; reports the thread's CPU and wall time from the first
// message to the last (the connect and first-use costs left out).
struct Run {
  std::size_t messages = 0;
  double cpu = 0;
  double wall = 0;
};

Run run_client(std::uint16_t port, std::size_t frames, std::atomic<bool>& connected) {
  asio::io_context io(1);
  qz::TcpClient client(asio::ip::make_address("127.0.0.1"), port, io.get_executor());
  qz::MessageParser parser("bench", qz::MsgType::Uvo);
  qz::MessageReceiver rx = parser.subscribe();
  client.attach_sink(qz::parser_sink(parser.clone()));
  Run r;
  double cpu0 = 0;
  Clock::time_point t0;
  auto drain = [&]() -> asio::awaitable<void> {
    while (r.messages < frames) {
      auto item = co_await qz::broadcast::next(rx);
      if (item.index() != 0) break;
      if (++r.messages == 1) {
        cpu0 = thread_cpu_seconds();
        t0 = Clock::now();
      }
    }
    r.cpu = thread_cpu_seconds() - cpu0;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    qz::Status s = co_await client.connect();
    if (!s) std::fprintf(stderr, "connect: %s\n", s.error().message.c_str());
    connected = true;
    co_await drain();
    io.stop();
  }, asio::detached);
  io.run();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 256;
  const double real_seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const Second second = kit_second(0);
  const double rate_bytes = static_cast<double>(second.bytes.size());
  std::printf("kit at its highest real rate: %zu frames/s, %.1f kB/s (frames of %zu bytes on average)\n",
              second.frames, rate_bytes / 1000, second.bytes.size() / second.frames);

  {  // as fast as possible
    Listener l;
    const std::size_t rounds = static_cast<std::size_t>(megabytes * 1e6 / rate_bytes) + 1;
    std::atomic<bool> connected{false};
    std::thread peer([&] {
      const int c = ::accept(l.fd, nullptr, nullptr);
      for (std::size_t i = 0; i < rounds; ++i) send_all(c, second.bytes.data(), second.bytes.size());
      ::shutdown(c, SHUT_WR);
      char sink[16];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    });
    const Run r = run_client(l.port, rounds * second.frames, connected);
    ::shutdown(l.fd, SHUT_RDWR);
    peer.join();
    const double mb = static_cast<double>(rounds) * rate_bytes / 1e6;
    std::printf("ingest: %.1f MB in %.3f s: %.1f MB/s, %.0f frames/s; client thread CPU %.3f s (%.0f%% of one core)\n",
                mb, r.wall, mb / r.wall, static_cast<double>(r.messages) / r.wall, r.cpu, 100 * r.cpu / r.wall);
    std::printf("ingest per CPU second: %.1f MB/s = %.0fx the kit's highest real rate\n", mb / r.cpu,
                mb * 1e6 / r.cpu / rate_bytes);
    if (r.messages != rounds * second.frames) std::printf("LOST FRAMES: %zu of %zu\n", rounds * second.frames - r.messages, rounds * second.frames);
  }

  {  // at the real rate: 10 writes per second
    Listener l;
    const std::size_t ticks = static_cast<std::size_t>(real_seconds * 10);
    std::atomic<bool> connected{false};
    std::thread peer([&] {
      const int c = ::accept(l.fd, nullptr, nullptr);
      while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::size_t per_tick = second.frames / 10;
      auto next = Clock::now();
      for (std::size_t t = 0; t < ticks; ++t) {
        const std::size_t from = (t % 10) * per_tick, to = (t % 10 == 9) ? second.frames : from + per_tick;
        const std::size_t a = from ? second.ends[from - 1] : 0, b = second.ends[to - 1];
        send_all(c, second.bytes.data() + a, b - a);
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
      char sink[16];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    });
    const Run r = run_client(l.port, (ticks / 10) * second.frames, connected);
    ::shutdown(l.fd, SHUT_RDWR);
    peer.join();
    std::printf("real rate: %zu frames over %.2f s; client thread CPU %.2f ms per second of stream\n", r.messages,
                r.wall, 1000 * r.cpu / r.wall);
  }
  return 0;
}
