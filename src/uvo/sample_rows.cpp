#include "uvo/sample_rows.h"

#include <span>
#include <string>

#include "data_handler/afe_handler.h"

namespace qz {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::int64_t seq16(std::uint32_t seq) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq)); }

}  // namespace

void flex_row(const uvo_proto::FlexData& packet, std::vector<double>& row) {
  row.clear();
  row.push_back(packet.seq_num());
  data_handler::parse_flex_samples(packet.channel_adc_value(), row);
}

void afe_row(const uvo_proto::AfeData& packet, std::vector<double>& row) {
  AfeSamples samples;
  decode_afe(packet, samples);
  row.clear();
  row.push_back(samples.seq_num);
  row.push_back(samples.lead_off_bits);
  if (samples.invalid_length) data_handler::log_invalid_length(*samples.invalid_length);
  row.insert(row.end(), samples.microvolts.begin(), samples.microvolts.end());
}

void decode_afe(const uvo_proto::AfeData& packet, AfeSamples& out) {
  out.seq_num = packet.seq_num();
  out.lead_off_bits = packet.lead_off_bits();
  out.invalid_length.reset();
  out.microvolts.clear();
  if (!data_handler::decode_afe_samples(packet.channel_adc_value(), out.microvolts))
    out.invalid_length = data_handler::joined_size(packet.channel_adc_value());
}

void imu_row(const uvo_proto::ImuData& packet, std::vector<std::int64_t>& row) {
  row.clear();
  row.push_back(seq16(packet.seq_num()));
  // Each part is decoded, and a malformed one logged, on its own and in order.
  data_handler::parse_i16_samples(bytes(packet.acc_raw_data()), row);
  const bool no_acc = row.size() == 1;
  data_handler::parse_i16_samples(bytes(packet.gyro_raw_data()), row);
  // Without accelerometer values the gyroscope's would read as the accelerometer's: drop them.
  if (no_acc) row.resize(1);
}

void mag_row(const uvo_proto::MagData& packet, std::vector<std::int64_t>& row) {
  row.clear();
  row.push_back(seq16(packet.seq_num()));
  data_handler::parse_i16_samples(bytes(packet.mag_raw_data()), row);
}

}  // namespace qz
