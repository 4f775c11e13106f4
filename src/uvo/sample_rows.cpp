/*
 * Turns each kind of sensor packet into the compact SamplePacket that a buffer holds, and later
 * decodes a held packet into one row of numbers. keep() overwrites every field of its reused
 * `out`, joining the packet's byte parts into one vector. The *_row functions clear their reused
 * row, put the sequence number first, then append the samples decoded by the data handlers.
 */
#include "uvo/sample_rows.h"

#include <span>
#include <string>

#include "data_handler/afe_handler.h"

namespace qz {
namespace {

using Chunks = google::protobuf::RepeatedPtrField<std::string>;

void append(std::vector<std::uint8_t>& out, const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());  // one copy of the whole run, not byte by byte
}

void join(const Chunks& chunks, std::vector<std::uint8_t>& out) {
  out.clear();
  // Summing the sizes first means one reserve for all chunks; when the reused vector is already
  // large enough, nothing is allocated.
  std::size_t n = 0;
  for (const std::string& c : chunks) n += c.size();
  out.reserve(n);
  for (const std::string& c : chunks) append(out, c);
}

std::span<const std::uint8_t> part(const SamplePacket& p, std::size_t from, std::size_t to) {
  return std::span<const std::uint8_t>(p.bytes).subspan(from, to - from);
}

// Keeps the low 16 bits as a signed value: 65535 becomes -1, and 0x10005 becomes 5.
std::int64_t seq16(std::uint32_t seq) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq)); }

}  // namespace

void keep(const uvo_proto::FlexData& packet, SamplePacket& out) {
  out.seq_num = packet.seq_num();
  out.lead_off_bits = 0;
  out.first_part = 0;
  join(packet.channel_adc_value(), out.bytes);
}

void keep(const uvo_proto::AfeData& packet, SamplePacket& out) {
  out.seq_num = packet.seq_num();
  out.lead_off_bits = packet.lead_off_bits();
  out.first_part = 0;
  join(packet.channel_adc_value(), out.bytes);
}

void keep(const uvo_proto::ImuData& packet, SamplePacket& out) {
  out.seq_num = packet.seq_num();
  out.lead_off_bits = 0;
  // first_part marks where the gyroscope bytes begin: with 12 accelerometer bytes, bytes [0, 12)
  // are the accelerometer's and the rest the gyroscope's.
  out.first_part = static_cast<std::uint32_t>(packet.acc_raw_data().size());
  out.bytes.clear();
  out.bytes.reserve(packet.acc_raw_data().size() + packet.gyro_raw_data().size());
  append(out.bytes, packet.acc_raw_data());
  append(out.bytes, packet.gyro_raw_data());
}

void keep(const uvo_proto::MagData& packet, SamplePacket& out) {
  out.seq_num = packet.seq_num();
  out.lead_off_bits = 0;
  out.first_part = 0;
  out.bytes.clear();
  append(out.bytes, packet.mag_raw_data());
}

void flex_row(const SamplePacket& packet, std::vector<double>& row) {
  row.clear();
  row.push_back(packet.seq_num);
  data_handler::parse_flex_samples(packet.bytes, row);
}

void afe_row(const SamplePacket& packet, std::vector<double>& row) {
  row.clear();
  row.push_back(packet.seq_num);
  row.push_back(packet.lead_off_bits);
  // A length the AFE decoder rejects is logged with its byte count, not returned as an error.
  if (!data_handler::decode_afe_samples(packet.bytes, row)) data_handler::log_invalid_length(packet.bytes.size());
}

void imu_row(const SamplePacket& packet, std::vector<std::int64_t>& row) {
  row.clear();
  // IMU and magnetometer rows carry the sequence number as signed 16 bits, while flex and AFE rows
  // keep it whole as a double.
  row.push_back(seq16(packet.seq_num));
  // Each part is decoded, and a malformed one logged, on its own and in order.
  data_handler::parse_i16_samples(part(packet, 0, packet.first_part), row);
  // If only the sequence number is in the row right after the first part, no accelerometer value
  // was decoded.
  const bool no_acc = row.size() == 1;
  data_handler::parse_i16_samples(part(packet, packet.first_part, packet.bytes.size()), row);
  // Without accelerometer values the gyroscope's would read as the accelerometer's: drop them.
  if (no_acc) row.resize(1);
}

void mag_row(const SamplePacket& packet, std::vector<std::int64_t>& row) {
  row.clear();
  row.push_back(seq16(packet.seq_num));
  data_handler::parse_i16_samples(packet.bytes, row);
}

}  // namespace qz
