// The rows the buffer readers give Python: one per packet, the raw sample bytes decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "generated/uvo_proto.pb.h"

namespace qz {

// seq_num, then every sample of flex channel 0, of channel 1, ... of channel 5.
void flex_row(const uvo_proto::FlexData& packet, std::vector<double>& row);
// seq_num, lead_off_bits, then the samples in microvolts in byte order.
void afe_row(const uvo_proto::AfeData& packet, std::vector<double>& row);

// An AFE packet decoded as its row reads: the buffer keeps these rather than the message, so the
// message goes back to its parser's pool at once and the reader only makes the Python objects.
struct AfeSamples {
  std::uint32_t seq_num = 0;
  std::uint32_t lead_off_bits = 0;
  // The sample bytes did not decode (their length): the row is seq_num and lead_off_bits alone,
  // and the reader writes the Error record when it makes the row.
  std::optional<std::size_t> invalid_length;
  std::vector<double> microvolts;
};
// Decodes into `out`, reusing its storage.
void decode_afe(const uvo_proto::AfeData& packet, AfeSamples& out);
// seq_num cut to int16, then the accelerometer's x, y, z values, then the gyroscope's. A part
// whose length is no multiple of 6 is left out and writes its Error record. Without accelerometer
// values (a malformed or empty part) the gyroscope's are left out too, silently when they are
// well formed, so that no value takes another's place.
void imu_row(const uvo_proto::ImuData& packet, std::vector<std::int64_t>& row);
// seq_num cut to int16, then the magnetometer's x, y, z values.
void mag_row(const uvo_proto::MagData& packet, std::vector<std::int64_t>& row);

}  // namespace qz
