#include "python/vorak/dfu_callbacks.h"

#include "python/event_sink.h"
#include "utils/log.h"
#include "vorak/client.h"

namespace qz::py {
namespace {

constexpr SinkReport kReport{vorak::client::kClientTarget, "Failed to call Python callback: ", ErrorForm::debug_trace};

}  // namespace

vorak::DfuStateCallback dfu_state_callback(Ref callable, std::uint8_t slave) {
  auto sink = python_sink<std::uint8_t, vorak::DfuState>(std::move(callable), kReport, Delivery::queued);
  return [sink = std::move(sink), slave](vorak::DfuState state) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU state: {}", state);
    sink(slave, state);
  };
}

vorak::DfuProgressCallback dfu_progress_callback(Ref callable, std::uint8_t slave) {
  auto sink = python_sink<std::uint8_t, float>(std::move(callable), kReport, Delivery::queued);
  return [sink = std::move(sink), slave](float fraction) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU progress: {:.2f}%", fraction * 100.0f);
    sink(slave, fraction);
  };
}

}  // namespace qz::py
