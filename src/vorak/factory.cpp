#include "vorak/factory.h"

#include <fmt/format.h>

#include "utils/convert.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

constexpr std::uint16_t kFactoryKey = to_underlying(RegisterAddressV1::SetFactoryKey);

// A V1 table of six values per force level, Small first.
struct ForceTable {
  std::uint16_t first;  // the Small level's first register
  const char* values;   // what the values are, in the refusal's text
};
constexpr ForceTable kPwms{to_underlying(RegisterAddressV1::PwmSmall), "pwm"};
constexpr ForceTable kStallCurrents{to_underlying(RegisterAddressV1::StallCurrentSmall), "stall current"};

constexpr std::uint16_t table_start(const ForceTable& t, ForceLevel level) {
  return static_cast<std::uint16_t>(t.first + kForceTableValues * (to_underlying(level) - 1));
}

asio::awaitable<Status> write_table(ModbusCtx& ctx, std::uint8_t slave, const ForceTable& table, ForceLevel level,
                                    std::vector<std::uint16_t> values) {
  HandConfig::assert_modbus_v1();
  // A seventh value would land in the next table or, after the last one, in a motion command.
  if (values.size() > kForceTableValues)
    co_return Error(fmt::format("{} {} values given, a force level holds {}", values.size(), table.values,
                                kForceTableValues));
  co_return co_await modbus::write_multiple_registers(ctx, slave, table_start(table, level), std::move(values));
}

}  // namespace

asio::awaitable<Status> factory_set_key(ModbusCtx& ctx, std::uint8_t slave, std::string key) {
  HandConfig::assert_modbus();
  // Past 20 bytes the words would overwrite the serial number stored after the key.
  if (key.size() > kMaxFactoryKeyBytes)
    co_return Error(fmt::format("factory key of {} bytes is longer than the {} bytes the hand stores", key.size(),
                                kMaxFactoryKeyBytes));
  co_return co_await modbus::write_multiple_registers(ctx, slave, kFactoryKey, bytes_to_u16_be(key));
}

asio::awaitable<Status> factory_set_stall_currents(ModbusCtx& ctx, std::uint8_t slave, ForceLevel level,
                                                   std::vector<std::uint16_t> currents) {
  co_return co_await write_table(ctx, slave, kStallCurrents, level, std::move(currents));
}

asio::awaitable<Status> factory_set_finger_pwms(ModbusCtx& ctx, std::uint8_t slave, ForceLevel level,
                                                std::vector<std::uint16_t> pwms) {
  co_return co_await write_table(ctx, slave, kPwms, level, std::move(pwms));
}

asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms(ModbusCtx& ctx, std::uint8_t slave,
                                                                            ForceLevel level) {
  HandConfig::assert_modbus_v1();
  co_return co_await modbus::read_holding_regs(ctx, slave, table_start(kPwms, level), kForceTableValues);
}

}  // namespace qz::vorak
