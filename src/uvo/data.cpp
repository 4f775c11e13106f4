#include "uvo/data.h"

#include "proto/msg_stream.h"
#include "utils/log.h"
#include "uvo/msg_resp_callback.h"
#include "uvo/sample_buffer.h"

namespace qz {
namespace {

constexpr const char* kTarget = "qz_device_sdk::uvo::data";

// Pushes what the rows of the sample packets a sensor message carries are made of, in this order;
// false when it carries none. Kept in storage the buffers hand back, per pushing thread.
bool push_samples(const uvo_proto::SensorApp& m) {
  bool pushed = false;
  const auto push = [&](bool present, SampleBuffer& buffer, const auto& packet) {
    if (!present) return;
    thread_local SamplePacket next;
    keep(packet, next);
    next = buffer.push(std::move(next));
    pushed = true;
  };
  push(m.has_afe_data(), afe_buffer(), m.afe_data());
  push(m.has_imu_data(), imu_buffer(), m.imu_data());
  push(m.has_mag_data(), mag_buffer(), m.mag_data());
  push(m.has_flex_data(), flex_buffer(), m.flex_data());
  return pushed;
}

}  // namespace

SampleBuffer& afe_buffer() {
  static auto* b = new SampleBuffer();  // outlives detached tasks at exit
  return *b;
}
SampleBuffer& imu_buffer() {
  static auto* b = new SampleBuffer();  // outlives detached tasks at exit
  return *b;
}
SampleBuffer& mag_buffer() {
  static auto* b = new SampleBuffer();  // outlives detached tasks at exit
  return *b;
}
SampleBuffer& flex_buffer() {
  static auto* b = new SampleBuffer();  // outlives detached tasks at exit
  return *b;
}

bool buffer_sample_packets(const std::shared_ptr<const DeviceMessage>& item) {
  const UvoMessage* message = item->message.uvo();
  const auto* sensor = message != nullptr ? message->get<uvo_proto::SensorApp>() : nullptr;
  return sensor != nullptr && push_samples(*sensor);
}

void deliver_uvo_message(KitChannel& channel, const UvoMessage& message) {
  if (message.get<uvo_proto::SensorApp>() == nullptr) QZ_INFO(kTarget, "Received message: {}", debug_text(message));
  run_msg_resp_callback(channel, message);
}

void route_kit_messages() {
  static constexpr KitMessageSink kSink{
      &buffer_sample_packets, [](const std::string& device_id) { return std::make_shared<KitChannel>(device_id); },
      &deliver_uvo_message};
  set_kit_message_sink(&kSink);
}


}  // namespace qz
