#include "uvo/data.h"

#include "callback/msg_resp_callback.h"
#include "utils/log.h"
#include "uvo/sample_buffer.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::uvo::data";

// Pushes the sample packets a sensor message carries; false when it carries none.
bool push_samples(const uvo_proto::SensorApp& m) {
  bool pushed = false;
  if (m.has_afe_data()) {
    afe_buffer().push(m.afe_data());
    pushed = true;
  }
  if (m.has_imu_data()) {
    imu_buffer().push(m.imu_data());
    pushed = true;
  }
  if (m.has_mag_data()) {
    mag_buffer().push(m.mag_data());
    pushed = true;
  }
  if (m.has_flex_data()) {
    flex_buffer().push(m.flex_data());
    pushed = true;
  }
  return pushed;
}

}  // namespace

SampleBuffer<uvo_proto::AfeData>& afe_buffer() {
  static auto* b = new SampleBuffer<uvo_proto::AfeData>();  // outlives detached tasks at exit
  return *b;
}
SampleBuffer<uvo_proto::ImuData>& imu_buffer() {
  static auto* b = new SampleBuffer<uvo_proto::ImuData>();  // outlives detached tasks at exit
  return *b;
}
SampleBuffer<uvo_proto::MagData>& mag_buffer() {
  static auto* b = new SampleBuffer<uvo_proto::MagData>();  // outlives detached tasks at exit
  return *b;
}
SampleBuffer<uvo_proto::FlexData>& flex_buffer() {
  static auto* b = new SampleBuffer<uvo_proto::FlexData>();  // outlives detached tasks at exit
  return *b;
}

void handle_uvo_message(const std::string& device_id, const UvoMessage& message) {
  if (const auto* sensor = message.get<uvo_proto::SensorApp>()) {
    if (!push_samples(*sensor)) run_msg_resp_callback(device_id, message);
    return;
  }
  QZ_INFO(kTarget, "Received message: {}", debug_text(message));
  run_msg_resp_callback(device_id, message);
}

}  // namespace qz
