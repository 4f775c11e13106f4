// What the sample buffers keep of a packet, and the rows the buffer readers give Python: one per
// packet, its raw sample bytes decoded as it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "generated/uvo_proto.pb.h"

namespace qz {

// A packet as a buffer keeps it: the fields its row is made of and its sample bytes as they came,
// in one block. Nothing else of the message it came in is kept, so a packet costs what its
// samples need, however much else the sender put around them.
struct SamplePacket {
  std::uint32_t seq_num = 0;
  std::uint32_t lead_off_bits = 0;  // AFE
  std::uint32_t first_part = 0;     // IMU: the accelerometer's bytes, which the gyroscope's follow
  // Flex and AFE: the chunks of channel_adc_value joined; IMU: the accelerometer's bytes, then the
  // gyroscope's; magnetometer: its bytes.
  std::vector<std::uint8_t> bytes;
};

// What the row of `packet` is made of, into `out`, reusing its storage.
void keep(const uvo_proto::FlexData& packet, SamplePacket& out);
void keep(const uvo_proto::AfeData& packet, SamplePacket& out);
void keep(const uvo_proto::ImuData& packet, SamplePacket& out);
void keep(const uvo_proto::MagData& packet, SamplePacket& out);

// seq_num, then every sample of flex channel 0, of channel 1, ... of channel 5.
void flex_row(const SamplePacket& packet, std::vector<double>& row);
// seq_num, lead_off_bits, then the samples in microvolts in byte order.
void afe_row(const SamplePacket& packet, std::vector<double>& row);
// seq_num cut to int16, then the accelerometer's x, y, z values, then the gyroscope's. A part
// whose length is no multiple of 6 is left out and writes its Error record. Without accelerometer
// values (a malformed or empty part) the gyroscope's are left out too, silently when they are
// well formed, so that no value takes another's place.
void imu_row(const SamplePacket& packet, std::vector<std::int64_t>& row);
// seq_num cut to int16, then the magnetometer's x, y, z values.
void mag_row(const SamplePacket& packet, std::vector<std::int64_t>& row);

}  // namespace qz
