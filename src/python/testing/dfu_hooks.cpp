// Test hooks of the firmware update: the silence limit, the time a transfer is allowed, slow storage
// for the image, and a burst of reports through the Python callbacks as a fast transfer makes them.
#include "python/binder/builder.h"
#include "python/registry.h"
#include "python/vorak/dfu_callbacks.h"
#include "utils/runtime.h"
#include "vorak/device_ota.h"

namespace qz::py::reg {
namespace {

void set_dfu_silence_limit_ms(std::uint32_t ms) { vorak::set_dfu_silence_limit(std::chrono::milliseconds(ms)); }

// Every read of an image file takes at least `us` microseconds, as on slow storage.
void set_image_read_pause_us(std::uint32_t us) { vorak::set_image_read_pause(std::chrono::microseconds(us)); }
// How many reads of an image are in that pause now.
int image_reads_paused() { return vorak::image_reads_paused(); }

std::int64_t dfu_time_allowance_ms(bool bootloader, std::uint32_t image_size) {
  if (bootloader) return vorak::dfu_time_allowance(image_size, kDfuChunkSize, std::chrono::milliseconds(0)).count();
  return vorak::dfu_time_allowance(image_size, vorak::kOtaChunkSize, vorak::kOtaPauses).count();
}

// Reports Starting, Started, then `steps` times Transfer and progress k / steps, then Completed,
// one right after the other on a worker.
Awaitable<void> dfu_report_burst_op(vorak::DfuStateCallback state_cb, vorak::DfuProgressCallback progress_cb,
                                    std::uint32_t steps) {
  vorak::DfuReporter reporter;
  reporter.set_callbacks(std::move(state_cb), std::move(progress_cb));
  reporter.trigger_state(vorak::DfuState::Starting);
  reporter.trigger_state(vorak::DfuState::Started);
  for (std::uint32_t k = 1; k <= steps; ++k) {
    reporter.trigger_state(vorak::DfuState::Transfer);
    reporter.trigger_progress(static_cast<float>(k) / static_cast<float>(steps));
  }
  reporter.trigger_state(vorak::DfuState::Completed);
  co_return Status{};
}
// Not a coroutine: the callables are wrapped here, on the calling thread, as an update's on `port`.
Pinned<void> dfu_report_burst(std::uint8_t slave_id, Ref state_cb, Ref progress_cb, std::uint32_t steps,
                              std::string port) {
  return {bridge_runtime().executor(),
          dfu_report_burst_op(dfu_state_callback(std::move(state_cb), slave_id, port),
                              dfu_progress_callback(std::move(progress_cb), slave_id, port), steps)};
}

}  // namespace

void add_dfu_hooks(PyObject* testing) {
  add_function(testing, function_def<&set_dfu_silence_limit_ms>("set_dfu_silence_limit_ms", {"ms"}));
  add_function(testing, function_def<&set_image_read_pause_us>("set_image_read_pause_us", {"us"}));
  add_function(testing, function_def<&image_reads_paused>("image_reads_paused"));
  add_function(testing,
               function_def<&dfu_time_allowance_ms>("dfu_time_allowance_ms", {"bootloader", "image_size"}));
  add_function(testing, function_def<&dfu_report_burst>("dfu_report_burst",
                                                        {"slave_id", "state_cb", "progress_cb", "steps", "port"}));
}

}  // namespace qz::py::reg
