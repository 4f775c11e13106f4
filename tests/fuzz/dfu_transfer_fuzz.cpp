// Feeds arbitrary bytes, in chunks of sizes taken from the input, to both firmware-transfer cores
// as the hand's answers: no crash, no sanitizer report, and every step they ask for is sound: whole
// bootloader frames of at most 68 bytes whose chunk lies inside the image, progress within (0, 1].
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "vorak/dfu_transfer.h"

namespace {

using namespace qz::vorak;

void check(const DfuActions& actions, std::size_t image_size, bool frames) {
  for (const DfuAction& a : actions) {
    if (const auto* w = std::get_if<WriteBytes>(&a)) {
      const auto& f = w->bytes;
      if (!frames) continue;
      if (f.size() < 5 || f.size() > 68 || f[0] != 0xA5 || f[2] + 4u != f.size()) std::abort();
      std::uint8_t sum = 0;
      for (std::size_t i = 0; i + 1 < f.size(); ++i) sum = static_cast<std::uint8_t>(sum + f[i]);
      if (sum != f.back()) std::abort();
      if (f[3] == 0xF2) {
        const std::size_t offset = std::size_t(f[4]) << 16 | std::size_t(f[5]) << 8 | f[6];
        if (offset + (f.size() - 8) > image_size) std::abort();
      }
    } else if (const auto* p = std::get_if<ReportProgress>(&a)) {
      if (!(p->fraction > 0.0f && p->fraction <= 1.0f)) std::abort();
    }
  }
}

void check_end(const DfuActions& actions) {
  if (actions.size() > 1) std::abort();
  for (const DfuAction& a : actions) {
    const auto* s = std::get_if<ReportState>(&a);
    if (!s || s->state != DfuState::Aborted) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] % 17 + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  auto image = std::make_shared<std::vector<std::uint8_t>>(150, 0x5A);

  DfuFrameTransfer frames(1, image);
  OtaExchange ota(OtaImage{[image](std::uint64_t offset, std::span<std::uint8_t> out) -> qz::Status {
                              if (offset + out.size() > image->size()) std::abort();  // asked beyond the image
                              std::copy_n(image->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
                              return {};
                            },
                            150, 0, 1});
  for (std::size_t i = 0; i < input.size(); i += step) {
    const auto chunk = input.subspan(i, std::min(step, input.size() - i));
    check(frames.receive(chunk), image->size(), true);
    check(ota.receive(chunk), image->size(), false);
  }
  // However the transfers stand, ending them writes nothing and reports Aborted at most once.
  switch (data[0] / 17 % 3) {
    case 0: check_end(frames.silence(std::chrono::milliseconds(1))); break;
    case 1: check_end(frames.write_stuck(std::chrono::milliseconds(1))); break;
    default: check_end(frames.out_of_time()); break;
  }
  check_end(ota.out_of_time());
  return 0;
}
