/*
 * Builds Modbus RTU request frames and looks for the matching reply in received bytes. encode
 * writes the slave, the function, a big-endian address and the function's fields, then appends the
 * CRC low byte first. reply_length gives the size of the normal reply, and decode_reply scans
 * every position holding the slave and the function or its exception form, then checks byte count
 * or echo, length and CRC. It returns the first complete match with the number of bytes up to its
 * end. exception_name and exception_message turn codes into text for warnings and final errors.
 */
#include "modbus/rtu_frame.h"

#include <fmt/format.h>

#include "utils/crc.h"

namespace qz::modbus {
namespace {

// Big-endian: high byte first.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t get_u16(std::span<const std::uint8_t> in, std::size_t at) {
  // The caller keeps at + 1 within the span.
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

bool crc_ok(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  // The CRC travels low byte first, so the last two bytes are read little-endian.
  const auto sent = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return crc16_modbus(frame.first(n - 2)) == sent;
}

// Whether the bytes after slave and function that are already here fit a normal reply.
// `body` starts at the function byte's successor and may be shorter than the reply.
bool body_matches(const Request& r, std::span<const std::uint8_t> body) {
  switch (r.function) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      // The byte count must be twice the registers asked for (count 3 gives 6); an empty body,
      // where only slave and function have arrived yet, still matches.
      return body.empty() || body[0] == 2 * r.count;
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters: {
      // The reply echoes the address and then the value (06) or the count (16).
      const std::uint16_t second = r.function == Function::WriteSingleRegister ? r.words.at(0)
                                                                               : static_cast<std::uint16_t>(r.words.size());
      const std::uint8_t echo[4] = {static_cast<std::uint8_t>(r.address >> 8), static_cast<std::uint8_t>(r.address),
                                    static_cast<std::uint8_t>(second >> 8), static_cast<std::uint8_t>(second)};
      // Only the bytes already present, up to four, are compared, so a partly received echo can
      // still match.
      for (std::size_t k = 0; k < body.size() && k < 4; ++k)
        if (body[k] != echo[k]) return false;
      return true;
    }
  }
  return false;
}

}  // namespace

Request Request::read_holding(std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  return {slave, Function::ReadHoldingRegisters, address, count, {}};
}
Request Request::read_input(std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  return {slave, Function::ReadInputRegisters, address, count, {}};
}
Request Request::write_single(std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
  // A single write always carries a count of 1.
  return {slave, Function::WriteSingleRegister, address, 1, {value}};
}
Request Request::write_multiple(std::uint8_t slave, std::uint16_t address, std::vector<std::uint16_t> words) {
  // The count mirrors the number of words, as valid() requires for function 16.
  const auto n = static_cast<std::uint16_t>(words.size());
  return {slave, Function::WriteMultipleRegisters, address, n, std::move(words)};
}

bool Request::valid() const noexcept {
  switch (function) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      // Reads may ask for 1 to 125 registers.
      return count >= 1 && count <= kMaxReadCount;
    case Function::WriteSingleRegister:
      return words.size() == 1;
    case Function::WriteMultipleRegisters:
      // Count must equal the number of words because encode writes words.size() as the count.
      return !words.empty() && words.size() <= kMaxWriteCount && count == words.size();
  }
  return false;
}

std::vector<std::uint8_t> encode(const Request& r) {
  std::vector<std::uint8_t> out;
  // 9 + 2n is the size of a function 16 frame, the longest of the four.
  out.reserve(9 + 2 * r.words.size());
  out.push_back(r.slave);
  out.push_back(static_cast<std::uint8_t>(r.function));
  put_u16(out, r.address);
  switch (r.function) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      put_u16(out, r.count);
      break;
    case Function::WriteSingleRegister:
      put_u16(out, r.words.at(0));
      break;
    case Function::WriteMultipleRegisters:
      put_u16(out, static_cast<std::uint16_t>(r.words.size()));
      // The byte count is 2n, at most 246 for a valid request of up to 123 words, so it fits one
      // byte.
      out.push_back(static_cast<std::uint8_t>(2 * r.words.size()));
      for (std::uint16_t w : r.words) put_u16(out, w);
      break;
  }
  // The CRC covers every byte before it and is appended low byte first.
  const std::uint16_t crc = crc16_modbus(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

std::size_t reply_length(const Request& r) noexcept {
  switch (r.function) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      // Slave, function, byte count, two bytes per register and CRC: count 2 gives 9.
      return 5 + 2 * static_cast<std::size_t>(r.count);
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters:
      // Write replies echo slave, function, address, value or count and CRC: 8 bytes.
      return 8;
  }
  return 8;
}

Decoded decode_reply(const Request& r, std::span<const std::uint8_t> in) {
  const auto fn = static_cast<std::uint8_t>(r.function);
  const std::size_t normal_len = reply_length(r);
  // A candidate needs at least its slave and function bytes.
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != r.slave) continue;
    const std::uint8_t f = in[i + 1];
    // The exception form sets the function's high bit: 0x03 becomes 0x83.
    const bool exception = f == (fn | 0x80);
    if (f != fn && !exception) continue;
    // An exception reply is slave, function, code and CRC.
    const std::size_t len = exception ? 5 : normal_len;
    // Clipped to the bytes present, so the checks below may see an incomplete frame.
    const std::span<const std::uint8_t> have = in.subspan(i, std::min(len, in.size() - i));
    if (!exception && !body_matches(r, have.subspan(2))) continue;
    if (have.size() < len) continue;  // may still complete; a later candidate may be complete now
    // A CRC mismatch marks noise; scanning moves on to the next byte.
    if (!crc_ok(have)) continue;
    Decoded d;
    d.used = i + len;
    Reply reply;
    if (exception) {
      reply.exception = have[2];
    } else if (r.function == Function::ReadHoldingRegisters || r.function == Function::ReadInputRegisters) {
      reply.words.reserve(r.count);
      // Register values start at offset 3, after slave, function and byte count.
      for (std::size_t k = 0; k < r.count; ++k) reply.words.push_back(get_u16(have, 3 + 2 * k));
    }
    d.reply = std::move(reply);
    return d;
  }
  // No complete reply: used stays 0 and reply is empty.
  return {};
}

std::string exception_name(std::uint8_t code) {
  switch (code) {
    case 1: return "IllegalFunction";
    case 2: return "IllegalDataAddress";
    case 3: return "IllegalDataValue";
    case 4: return "ServerDeviceFailure";
    case 5: return "Acknowledge";
    case 6: return "ServerDeviceBusy";
    case 8: return "MemoryParityError";
    case 10: return "GatewayPathUnavailable";
    case 11: return "GatewayTargetDevice";
    // Unknown codes keep their number: 7 gives "Custom(7)".
    default: return fmt::format("Custom({})", code);
  }
}

std::string exception_message(std::uint8_t code) {
  switch (code) {
    case 1: return "Illegal function";
    case 2: return "Illegal data address";
    case 3: return "Illegal data value";
    case 4: return "Server device failure";
    case 5: return "Acknowledge";
    case 6: return "Server device busy";
    case 8: return "Memory parity error";
    case 10: return "Gateway path unavailable";
    case 11: return "Gateway target device failed to respond";
    // Unknown codes become plain "Custom", without the number.
    default: return "Custom";
  }
}

}  // namespace qz::modbus
