// Sequential register reads through the hand's Modbus context against a responder on a port:
//   modbus_read_bench PORT [COUNT]
// prints one JSON line with the request count, the wall time and this process's CPU time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sys/resource.h>

#include "modbus/modbus_ctx.h"
#include "utils/runtime.h"

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<std::optional<std::string>> reads(qz::modbus::ModbusCtx& ctx, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await qz::modbus::read_input_regs(ctx, 1, 2000, 6);
    if (!r) co_return r.error().message;
  }
  co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  // QZ_BENCH_THREADS: a runtime of that many workers instead of BRIDGE_RUNTIME.
  const char* threads = std::getenv("QZ_BENCH_THREADS");
  qz::Runtime& rt = threads ? *new qz::Runtime(static_cast<unsigned>(std::atoi(threads))) : qz::bridge_runtime();
  auto ctx = qz::modbus::open_modbus_ctx(rt.executor(), argv[1], 115200, 1);
  if (!ctx) {
    std::fprintf(stderr, "open: %s\n", ctx.error().message.c_str());
    return 1;
  }
  // Reads run on the worker that serves the line, as the Python methods do.
  const auto ex = ctx->client->executor();
  // Warm up the runtime and the line once.
  asio::co_spawn(ex, reads(*ctx, 10), asio::use_future).get();
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto failed = asio::co_spawn(ex, reads(*ctx, count), asio::use_future).get();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  if (failed) {
    std::fprintf(stderr, "read failed: %s\n", failed->c_str());
    return 1;
  }
  std::printf("{\"requests\": %d, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"workers\": %zu}\n", count, wall, cpu,
              rt.worker_count());
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's workers run until the process ends
}
