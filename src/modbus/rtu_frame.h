// Modbus RTU frames of the four functions the hand uses, without any I/O: a request is encoded to
// wire bytes, and the reply is found in received bytes by the length that the request implies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz::modbus {

enum class Function : std::uint8_t {
  ReadHoldingRegisters = 0x03,
  ReadInputRegisters = 0x04,
  WriteSingleRegister = 0x06,
  WriteMultipleRegisters = 0x10,
};

// Modbus limits of one request.
inline constexpr std::size_t kMaxReadCount = 125;
inline constexpr std::size_t kMaxWriteCount = 123;
// The longest frame either side sends (a read reply of 125 registers).
inline constexpr std::size_t kMaxFrameSize = 5 + 2 * kMaxReadCount;

struct Request {
  std::uint8_t slave = 0;
  Function function = Function::ReadHoldingRegisters;
  std::uint16_t address = 0;
  std::uint16_t count = 0;           // reads: registers asked for
  std::vector<std::uint16_t> words;  // writes: the value (06) or the values (16)

  static Request read_holding(std::uint8_t slave, std::uint16_t address, std::uint16_t count);
  static Request read_input(std::uint8_t slave, std::uint16_t address, std::uint16_t count);
  static Request write_single(std::uint8_t slave, std::uint16_t address, std::uint16_t value);
  static Request write_multiple(std::uint8_t slave, std::uint16_t address, std::vector<std::uint16_t> words);

  // Register count within the Modbus limits of its function.
  bool valid() const noexcept;
};

struct Reply {
  std::optional<std::uint8_t> exception;  // the code of an exception reply
  std::vector<std::uint16_t> words;       // a read's registers; empty for writes
};

struct Decoded {
  std::size_t used = 0;  // bytes up to the end of the reply; 0 when no reply is complete yet
  std::optional<Reply> reply;
};

// Wire bytes of a request, CRC included. The request must be valid().
std::vector<std::uint8_t> encode(const Request& request);

// Length of the normal reply to a request; an exception reply is always 5 bytes.
std::size_t reply_length(const Request& request) noexcept;

// Finds the first reply to `request` in `in`: a frame whose slave, function (or its exception
// form), length, byte count or echo, and CRC all match. Bytes before it are noise from the line.
Decoded decode_reply(const Request& request, std::span<const std::uint8_t> in);

// "IllegalDataAddress", "Custom(7)": how Warn records name an exception code.
std::string exception_name(std::uint8_t code);
// "Illegal data address": the message an exception becomes when it ends a request.
std::string exception_message(std::uint8_t code);

}  // namespace qz::modbus
