#include "uvo/data.h"

#include "proto/msg_stream.h"
#include "utils/log.h"
#include "uvo/msg_resp_callback.h"
#include "uvo/sample_buffer.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::uvo::data";

// Pushes the sample packets a sensor message carries, in this order, AFE decoded and the others
// sharing the message that holds them; false when it carries none.
bool push_samples(const std::shared_ptr<const DeviceMessage>& item, const uvo_proto::SensorApp& m) {
  bool pushed = false;
  const auto push = [&](bool present, auto& buffer, const auto& packet) {
    if (!present) return;
    using Packet = std::remove_cvref_t<decltype(packet)>;
    buffer.push(std::shared_ptr<const Packet>(item, &packet));
    pushed = true;
  };
  if (m.has_afe_data()) {
    // Decoded into storage a reader gave back, kept per pushing thread.
    thread_local AfeSamples next;
    decode_afe(m.afe_data(), next);
    next = afe_buffer().push_reusing(std::move(next));
    pushed = true;
  }
  push(m.has_imu_data(), imu_buffer(), m.imu_data());
  push(m.has_mag_data(), mag_buffer(), m.mag_data());
  push(m.has_flex_data(), flex_buffer(), m.flex_data());
  return pushed;
}

}  // namespace

SampleBuffer<AfeSamples, AfeSamples>& afe_buffer() {
  static auto* b = new SampleBuffer<AfeSamples, AfeSamples>();  // outlives detached tasks at exit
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

bool buffer_sample_packets(const std::shared_ptr<const DeviceMessage>& item) {
  const UvoMessage* message = item->message.uvo();
  const auto* sensor = message != nullptr ? message->get<uvo_proto::SensorApp>() : nullptr;
  return sensor != nullptr && push_samples(item, *sensor);
}

void deliver_uvo_message(const std::string& device_id, const UvoMessage& message) {
  if (message.get<uvo_proto::SensorApp>() == nullptr) QZ_INFO(kTarget, "Received message: {}", debug_text(message));
  run_msg_resp_callback(device_id, message);
}

void route_kit_messages() {
  static constexpr KitMessageSink kSink{&buffer_sample_packets, &deliver_uvo_message};
  set_kit_message_sink(&kSink);
}


}  // namespace qz
