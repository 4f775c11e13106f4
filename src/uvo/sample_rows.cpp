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
  const std::string& acc = packet.acc_raw_data();
  const std::string& gyro = packet.gyro_raw_data();
  if (!gyro.empty() && (acc.empty() || acc.size() % 6 != 0)) {
    data_handler::log_invalid_length(acc.size());
    return;
  }
  data_handler::parse_i16_samples(bytes(acc), row);
  data_handler::parse_i16_samples(bytes(gyro), row);
}

void mag_row(const uvo_proto::MagData& packet, std::vector<std::int64_t>& row) {
  row.clear();
  row.push_back(seq16(packet.seq_num()));
  data_handler::parse_i16_samples(bytes(packet.mag_raw_data()), row);
}

}  // namespace qz
