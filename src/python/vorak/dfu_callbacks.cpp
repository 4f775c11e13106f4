#include "python/vorak/dfu_callbacks.h"

#include <fmt/format.h>

#include "callback/lane.h"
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
// other's, nor the update. Its drop record names the update it belongs to.
std::shared_ptr<callback::Lane> report_lane(const char* callable, std::uint8_t slave, const std::string& port) {
  return callback::Lane::make(kReportBudget, [callable, source = fmt::format("slave_id: {}, port: {}", slave, port)](
                                                 std::uint64_t dropped) {
    QZ_WARN(vorak::client::kClientTarget, "{} fell behind, {} reports dropped, {}", callable, dropped, source);
  });
}

// The callable's sink, in a slot that each posted report keeps.
template <class... Args>
std::shared_ptr<callback::Slot<Args...>> report_slot(Ref callable) {
  auto slot = std::make_shared<callback::Slot<Args...>>();
  slot->set(python_sink<Args...>(std::move(callable), kReport));
  return slot;
}

}  // namespace

vorak::DfuStateCallback dfu_state_callback(Ref callable, std::uint8_t slave, const std::string& port) {
  return [slot = report_slot<std::uint8_t, vorak::DfuState>(std::move(callable)),
          lane = report_lane("dfu_state_cb", slave, port), slave](vorak::DfuState state) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU state: {}", state);
    callback::post_emit(*lane, slot, 0, slave, state);
  };
}

vorak::DfuProgressCallback dfu_progress_callback(Ref callable, std::uint8_t slave, const std::string& port) {
  return [slot = report_slot<std::uint8_t, float>(std::move(callable)),
          lane = report_lane("dfu_progress_cb", slave, port), slave](float fraction) {
    QZ_DEBUG(vorak::client::kClientTarget, "DFU progress: {:.2f}%", fraction * 100.0f);
    callback::post_emit(*lane, slot, 0, slave, fraction);
  };
}

}  // namespace qz::py
