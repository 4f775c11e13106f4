#include "python/vorak/dfu_callbacks.h"

#include "python/event_sink.h"
#include "utils/log.h"
#include "vorak/client.h"

namespace qz::py {
namespace {

constexpr SinkReport kReport{vorak::client::kClientTarget, "Failed to call Python callback: ", ErrorForm::debug_trace};
// Reports waiting for one callable: about 8,000 of them, the progress of a whole 0.5 MiB image
// sent through the bootloader, or of 4 MiB through the OTA exchange.
constexpr std::size_t kReportBudget = std::size_t{1} << 20;

// Each callable has a lane of its own: one that blocks holds up its own later reports, not the
// other's, nor the update.
std::shared_ptr<callback::Lane> report_lane(const char* callable) {
  return callback::Lane::make(kReportBudget, [callable](std::uint64_t dropped) {
    QZ_WARN(vorak::client::kClientTarget, "{} fell behind, {} reports dropped", callable, dropped);
  });
}

}  // namespace

vorak::DfuStateCallback dfu_state_callback(Ref callable, std::uint8_t slave) {
  auto sink = python_sink<std::uint8_t, vorak::DfuState>(std::move(callable), kReport, report_lane("dfu_state_cb"));
  return [sink = std::move(sink), slave](vorak::DfuState state) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU state: {}", state);
    sink(slave, state);
  };
}

vorak::DfuProgressCallback dfu_progress_callback(Ref callable, std::uint8_t slave) {
  auto sink = python_sink<std::uint8_t, float>(std::move(callable), kReport, report_lane("dfu_progress_cb"));
  return [sink = std::move(sink), slave](float fraction) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU progress: {:.2f}%", fraction * 100.0f);
    sink(slave, fraction);
  };
}

}  // namespace qz::py
