// The rows the buffer readers give Python: one per packet, the raw sample bytes decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "generated/uvo_proto.pb.h"

namespace qz {

// seq_num, then every sample of flex channel 0, of channel 1, ... of channel 5.
void flex_row(const uvo_proto::FlexData& packet, std::vector<double>& row);
// seq_num, lead_off_bits, then the samples in microvolts in byte order.
void afe_row(const uvo_proto::AfeData& packet, std::vector<double>& row);
// seq_num cut to int16, then the accelerometer's x, y, z values, then the gyroscope's. A part
// whose length is wrong is left out with its Error record; so are both when the accelerometer part
// is malformed or empty while a gyroscope part is there, so that no value takes another's place.
void imu_row(const uvo_proto::ImuData& packet, std::vector<std::int64_t>& row);
// seq_num cut to int16, then the magnetometer's x, y, z values.
void mag_row(const uvo_proto::MagData& packet, std::vector<std::int64_t>& row);

}  // namespace qz
