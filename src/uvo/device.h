// The sensor kit on a serial port: its port slot and its requests. A request takes its id and is
// built and framed when it is asked for; its write runs later on the port's worker. Nothing here
// waits for an answer: the kit's answers come back through the message stream (route_kit_messages).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proto/uvo/enums.h"
#include "serial/serial_stream.h"

namespace qz::uvo {

// UVO_MSG_ID: one counter for every request of every kit; 1 first, wrapping after 2^32 - 1.
std::uint32_t next_msg_id();

// A framed request bound to its port: `write`, run on `executor`, writes the frame whole through the
// port slot once a data stream has opened it (before that it writes nothing); a write error is
// logged, never returned.
struct RequestWrite {
  asio::any_io_executor executor;
  asio::awaitable<void> write;
};

class Device {
 public:
  Device(std::string port_name, std::uint32_t baudrate);

  // The slot that a data stream's start fills and the requests write through.
  const serial::SerialPortHandle& port() const noexcept { return port_; }

  // To the dongle.
  RequestWrite get_dongle_info() const;
  RequestWrite get_dongle_pair_stat() const;
  RequestWrite get_dongle_pair_cfg() const;
  // To the sensor (to the control box while UVO_USE_MCU is set).
  RequestWrite get_device_info() const;
  RequestWrite get_port_stat() const;
  RequestWrite get_sensor_cfg() const;
  RequestWrite start_sensor_data_stream() const;
  RequestWrite stop_sensor_data_stream() const;
  RequestWrite set_flex_config(SamplingRate fs) const;
  RequestWrite set_afe_config(AfeSampleRate fs, std::uint32_t channel_bits) const;
  RequestWrite set_imu_config(UvoImuSampleRate fs) const;

 private:
  RequestWrite write(std::vector<std::uint8_t> frame) const;

  serial::SerialPortHandle port_;
};

}  // namespace qz::uvo
