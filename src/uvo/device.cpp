/*
 * Builds the kit's request frames and binds each one to the port's write. Each request takes a
 * fresh id from next_msg_id and builds either a dongle message or a sensor message (a control-box
 * message when uvo_use_mcu() is true). The matching encoder frames it, and write() pairs those
 * bytes with the port's executor and a coroutine that writes through the port slot. Configuration
 * requests are sent with command REQ_NONE and carry only their config field.
 */
#include "uvo/device.h"

#include <atomic>
#include <utility>

#include "proto/msg_builder.h"
#include "proto/uvo/msg_builder.h"
#include "utils/log.h"

namespace qz::uvo {
namespace {

// The records of get_port_stat keep the target they have always had.
constexpr const char* kTarget = "qz_device_sdk::python::uvo::py_mod_uvo";

// A dongle request carries only its id and its type, and only the frame bytes of the encoded
// result are kept.
std::vector<std::uint8_t> dongle_frame(uvo_proto::DongleMsgType::Value type) {
  uvo_proto::AppDongle request;
  request.set_msg_id(next_msg_id());
  request.set_msg_type(type);
  return encode_app_to_dongle(request).frame;
}

// The sensor request (the control-box one while UVO_USE_MCU is set) with its command and whatever
// `configure` sets on it.
template <class Configure>
std::vector<std::uint8_t> sensor_frame(uvo_proto::MsgCmd::Value cmd, Configure&& configure) {
  // The id is taken once, before the branch, so both message kinds draw from the one shared
  // counter.
  const std::uint32_t id = next_msg_id();
  if (uvo_use_mcu()) {
    uvo_proto::AppToControlBox request;
    request.set_msg_id(id);
    request.set_msg_cmd(cmd);
    // `configure` is called with either request type, so it must be generic (auto&) and use only
    // setters that both messages have.
    configure(request);
    return encode_app_to_mcu(request).frame;
  }
  uvo_proto::AppSensor request;
  request.set_msg_id(id);
  request.set_msg_cmd(cmd);
  configure(request);
  return encode_app_to_sensor(request).frame;
}

std::vector<std::uint8_t> sensor_frame(uvo_proto::MsgCmd::Value cmd) {
  // A do-nothing configure leaves the request with just its id and command.
  return sensor_frame(cmd, [](auto&) {});
}

}  // namespace

std::uint32_t next_msg_id() {
  // fetch_add alone makes each caller's value distinct, so relaxed order is enough. Being
  // unsigned, the counter wraps to 0 after 2^32 - 1.
  static std::atomic<std::uint32_t> id{1};
  return id.fetch_add(1, std::memory_order_relaxed);
}

Device::Device(std::string port_name, std::uint32_t baudrate) : port_(std::move(port_name), baudrate) {}

RequestWrite Device::write(std::vector<std::uint8_t> frame) const {
  // The frame moves into the coroutine, and nothing is written until the returned awaitable runs
  // on the executor.
  return {port_.executor(), serial::serial_write_body(port_.slot(), std::move(frame))};
}

RequestWrite Device::get_dongle_info() const { return write(dongle_frame(uvo_proto::DongleMsgType::CONFIG_GET)); }
RequestWrite Device::get_dongle_pair_stat() const { return write(dongle_frame(uvo_proto::DongleMsgType::PAIR_STAT)); }
RequestWrite Device::get_dongle_pair_cfg() const { return write(dongle_frame(uvo_proto::DongleMsgType::PAIR_GET)); }

RequestWrite Device::get_device_info() const { return write(sensor_frame(uvo_proto::MsgCmd::GET_DEVICE_INFO)); }
RequestWrite Device::get_sensor_cfg() const { return write(sensor_frame(uvo_proto::MsgCmd::GET_SENSOR_CONFIG)); }
RequestWrite Device::start_sensor_data_stream() const {
  return write(sensor_frame(uvo_proto::MsgCmd::START_DATA_STREAM));
}
RequestWrite Device::stop_sensor_data_stream() const {
  return write(sensor_frame(uvo_proto::MsgCmd::STOP_DATA_STREAM));
}

RequestWrite Device::get_port_stat() const {
  QZ_INFO(kTarget, "get_port_stat");
  // The frame is built between the two log lines so that the second one shows the exact bytes that
  // are written.
  std::vector<std::uint8_t> frame = sensor_frame(uvo_proto::MsgCmd::GET_PORT_STAT);
  QZ_INFO(kTarget, "get_port_stat: {}", frame);
  return write(std::move(frame));
}

RequestWrite Device::set_flex_config(SamplingRate fs) const {
  return write(sensor_frame(uvo_proto::MsgCmd::REQ_NONE, [&](auto& request) {
    // fs is cast through its underlying integer, so the SDK's enum values must equal the proto's
    // numbers.
    request.mutable_flex_config()->set_sample_rate(static_cast<uvo_proto::SamplingRate::Value>(to_underlying(fs)));
  }));
}

RequestWrite Device::set_afe_config(AfeSampleRate fs, std::uint32_t channel_bits) const {
  return write(sensor_frame(uvo_proto::MsgCmd::REQ_NONE, [&](auto& request) {
    auto* config = request.mutable_afe_config();
    config->set_sample_rate(static_cast<uvo_proto::AfeSampleRate::Value>(to_underlying(fs)));
    config->set_channel_bits(channel_bits);
  }));
}

RequestWrite Device::set_imu_config(UvoImuSampleRate fs) const {
  return write(sensor_frame(uvo_proto::MsgCmd::REQ_NONE, [&](auto& request) {
    auto* config = request.mutable_imu_config();
    // The mode, port and data type are fixed here; only the sample rate comes from the caller.
    config->set_imu_mode(uvo_proto::ImuMode::ACC_GYRO);
    config->set_imu_sr(static_cast<uvo_proto::ImuSampleRate::Value>(to_underlying(fs)));
    config->set_port(uvo_proto::Port::PORT_NONE);
    config->set_data_type(uvo_proto::DataType::TYPE_UNSPECIFIED);
  }));
}

}  // namespace qz::uvo
