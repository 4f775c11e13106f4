/*
 * Reads and drives the fingertip touch sensors over Modbus at V1 register numbers. Every operation
 * first passes has_touch_sensors, which on firmware without touch sensors logs a warning and
 * returns an empty or zero result without sending a request. Reads fetch a whole block (69 status
 * words, 94 raw words or 5 enable flags), check its length, then hand it to a decoder.
 * touch_sensor_status_of places each field through kStatusLayout and the member-pointer tables,
 * and touch_raw_data_of walks kRawChannels. Reset and calibration both run write_flags and differ
 * only in their FlagCommand.
 */
#include "vorak/touch.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/debug_text.h"
#include "utils/log.h"
#include "vorak/api.h"
#include "vorak/config.h"

namespace qz::vorak {
namespace {

constexpr std::uint16_t reg(RegisterAddressV1 r) { return to_underlying(r); }

constexpr std::uint16_t kStatusBlock = reg(RegisterAddressV1::GetThumbNormalForce1);
// The highest offset in kStatusLayout is 67 (the pinky's status), so 69 words cover every field
// the decoder reads.
constexpr std::uint16_t kStatusWords = 69;
constexpr std::uint16_t kEnableFlags = reg(RegisterAddressV1::SetTouchEnabledThumb);
constexpr std::uint16_t kFwVersions = reg(RegisterAddressV1::GetTouchFwVersion);
constexpr std::uint16_t kRawBlock = reg(RegisterAddressV1::GetTouchRawDataThumb);
// Channel counts are 7+11+11+11+7 = 47, and each value takes two words, so 2 × 47 = 94.
constexpr std::uint16_t kRawWords = 94;
constexpr std::size_t kSensors = 5;
// Bits 0 to 4 all set; write_flags sends this case as one block write instead of five single
// writes.
constexpr std::uint8_t kAllSensors = 0x1F;

// Channel values per finger in the raw block, thumb first.
constexpr std::array<std::size_t, kSensors> kRawChannels = {7, 11, 11, 11, 7};

// Where each field of a sensor's record sits in the status block (word offsets, -1: the sensor has
// no such channel and the field stays 0). 32-bit fields take two words, the first the high half.
struct SensorLayout {
  std::array<std::int8_t, 10> w16;  // normal forces, tangential forces, directions, status
  std::array<std::int8_t, 3> w32;   // self proximities, mutual proximity
};
using S = TouchSensorStatus;
// The order must match the positions of SensorLayout::w16. For example, the thumb's {0, 3, -1, …}
// puts normal_force1 at word 0 and normal_force2 at word 3, and leaves normal_force3 at 0.
// Reordering this table without the layouts misplaces fields.
constexpr std::array<std::uint16_t S::*, 10> kFields16 = {
    &S::normal_force1,         &S::normal_force2,         &S::normal_force3,         &S::tangential_force1,
    &S::tangential_force2,     &S::tangential_force3,     &S::tangential_direction1, &S::tangential_direction2,
    &S::tangential_direction3, &S::status};
// Matches the positions of SensorLayout::w32. Each offset names the high word, and the low word
// follows it.
constexpr std::array<std::uint32_t S::*, 3> kFields32 = {&S::self_proximity1, &S::self_proximity2,
                                                         &S::mutual_proximity};
// The pinky's mutual proximity arrives at 4065-4066 like the other fingers' pairs and is taken.
constexpr std::array<SensorLayout, kSensors> kStatusLayout = {{
    {{0, 3, -1, 1, 4, -1, 2, 5, -1, 8}, {6, -1, -1}},                // thumb
    {{9, 12, 15, 10, 13, 16, 11, 14, 17, 24}, {18, 20, 22}},         // index
    {{25, 28, 31, 26, 29, 32, 27, 30, 33, 40}, {34, 36, 38}},        // middle
    {{41, 44, 47, 42, 45, 48, 43, 46, 49, 56}, {50, 52, 54}},        // ring
    {{57, 60, -1, 58, 61, -1, 59, 62, -1, 67}, {63, -1, 65}},        // pinky
}};

// Reset and calibration share their steps; they differ in their flags and their records.
struct FlagCommand {
  const char* name;
  std::uint16_t first_flag;
  // Only the debug record uses this; the flags come from first_flag.
  const char* what;  // in "send touch sensor {what} command, bits: {}"
};
constexpr FlagCommand kReset{"touch_sensor_reset", reg(RegisterAddressV1::SetThumbReset), "reset"};
constexpr FlagCommand kCalibrate{"touch_sensor_calibrate", reg(RegisterAddressV1::SetThumbCalibration), "calibrate"};

// The touch gate: false, after its Warn record, when the configured firmware has no touch sensors.
bool has_touch_sensors(std::string_view op, std::string_view default_result = "") {
  if (HandConfig::is_modbus_v1_touch()) return true;
  // default_result is appended to the warning as it stands, e.g. ", return empty", and names what
  // the caller then returns.
  QZ_WARN(kApiTarget, "{}: deprecated for current firmware{}", op, default_result);
  return false;
}

asio::awaitable<Status> write_flags(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits, const FlagCommand& cmd) {
  if (!has_touch_sensors(cmd.name)) co_return Status{};
  QZ_DEBUG(kApiTarget, "send touch sensor {} command, bits: {}", cmd.what, bits);
  // Only the exact value 0x1F takes the block write of five 1s from first_flag. If bits 5 to 7 are
  // also set, the loop runs instead and ignores them, because it stops at bit 4.
  if (bits == kAllSensors)
    co_return co_await modbus::write_multiple_registers(ctx, slave, cmd.first_flag,
                                                        std::vector<std::uint16_t>(kSensors, 1));
  for (std::uint16_t i = 0; i < kSensors; ++i) {
    // For example, bits 0x05 writes first_flag (thumb) and first_flag + 2 (middle) and nothing
    // else. Unlike touch_sensor_setup, unset sensors are not written.
    if (!(bits >> i & 1)) continue;
    // The first refusal ends the command; flags already written stay written.
    auto written = co_await modbus::write_register(ctx, slave, cmd.first_flag + i, 1);
    if (!written) co_return written;
  }
  co_return Status{};
}

// Each text goes through quoted_debug_text and the results are joined with ", " inside brackets;
// an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quoted_debug_text(texts[i]);
  return out + "]";
}

}  // namespace

// The words are not bounds-checked, so at least 94 are required; vorak_get_touch_sensor_raw_data
// checks this first. The counter k runs across all fingers, so the index's first value is channel
// k = 7.
TouchRawData touch_raw_data_of(const std::vector<std::uint16_t>& words) {
  TouchRawData out;
  std::array<std::vector<std::uint32_t>*, kSensors> fingers = {&out.thumb, &out.index, &out.middle, &out.ring,
                                                               &out.pinky};
  std::size_t k = 0;
  for (std::size_t f = 0; f < kSensors; ++f) {
    fingers[f]->reserve(kRawChannels[f]);
    for (std::size_t n = 0; n < kRawChannels[f]; ++n, ++k)
      fingers[f]->push_back(static_cast<std::uint32_t>(words[2 * k + 1] & 0xFF) << 16 | words[2 * k]);
  }
  return out;
}

// At least 68 words are required, with no check here. The vector starts value-initialised, so
// fields whose offset is -1 stay 0.
std::vector<TouchSensorStatus> touch_sensor_status_of(const std::vector<std::uint16_t>& words) {
  std::vector<TouchSensorStatus> out(kSensors);
  for (std::size_t s = 0; s < kSensors; ++s) {
    const SensorLayout& l = kStatusLayout[s];
    for (std::size_t f = 0; f < kFields16.size(); ++f)
      if (l.w16[f] >= 0) out[s].*kFields16[f] = words[std::size_t(l.w16[f])];
    for (std::size_t f = 0; f < kFields32.size(); ++f)
      if (l.w32[f] >= 0)
        out[s].*kFields32[f] = std::uint32_t(words[std::size_t(l.w32[f])]) << 16 | words[std::size_t(l.w32[f]) + 1];
  }
  return out;
}

asio::awaitable<Result<TouchRawData>> vorak_get_touch_sensor_raw_data(ModbusCtx& ctx, std::uint8_t slave) {
  // No request is made; the caller gets an empty TouchRawData as a success.
  if (!has_touch_sensors("vorak_get_touch_sensor_raw_data", ", return empty")) co_return TouchRawData{};
  auto words = co_await modbus::read_input_regs(ctx, slave, kRawBlock, kRawWords);
  if (!words) co_return std::move(words).error();
  // A short reply is rejected here, before touch_raw_data_of can index beyond it.
  if (words->size() < kRawWords) {
    QZ_WARN(kApiTarget, "vorak_get_touch_sensor_raw_data: invalid values length, {}", words->size());
    co_return Error("invalid values length");
  }
  co_return touch_raw_data_of(*words);
}

asio::awaitable<Status> touch_sensor_setup(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits) {
  if (!has_touch_sensors("touch_sensor_setup")) co_return Status{};
  QZ_DEBUG(kApiTarget, "send touch_sensor_setup command, bits: {}", bits);
  std::vector<std::uint16_t> flags(kSensors);
  // Bit i becomes flag i, so bits 0x03 gives [1, 1, 0, 0, 0]. All five flags are written, which
  // also clears sensors whose bit is 0.
  for (std::size_t i = 0; i < kSensors; ++i) flags[i] = bits >> i & 1;
  QZ_INFO(kApiTarget, "touch_sensor_setup values: [{}]", fmt::join(flags, ", "));
  co_return co_await modbus::write_multiple_registers(ctx, slave, kEnableFlags, std::move(flags));
}

asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status(ModbusCtx& ctx, std::uint8_t slave) {
  if (!has_touch_sensors("get_touch_sensor_status", ", return empty")) co_return std::vector<TouchSensorStatus>{};
  auto words = co_await modbus::read_input_regs(ctx, slave, kStatusBlock, kStatusWords);
  if (!words) co_return std::move(words).error();
  if (words->size() < kStatusWords) co_return Error("get_touch_sensor_status: invalid values length");
  co_return touch_sensor_status_of(*words);
}

asio::awaitable<Status> touch_sensor_reset(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits) {
  co_return co_await write_flags(ctx, slave, bits, kReset);
}

asio::awaitable<Status> touch_sensor_calibrate(ModbusCtx& ctx, std::uint8_t slave, std::uint8_t bits) {
  co_return co_await write_flags(ctx, slave, bits, kCalibrate);
}

asio::awaitable<Result<std::uint16_t>> get_touch_sensor_enabled(ModbusCtx& ctx, std::uint8_t slave) {
  // This assertion comes before the touch gate, so it holds even when touch sensors are absent.
  HandConfig::assert_modbus();
  if (!has_touch_sensors("get_touch_sensor_enabled", ", return 0")) co_return std::uint16_t{0};
  auto words = co_await modbus::read_holding_regs(ctx, slave, kEnableFlags, kSensors);
  if (!words) co_return std::move(words).error();
  QZ_DEBUG(kApiTarget, "get_touch_sensor_enabled: [{}]", fmt::join(*words, ", "));
  std::uint16_t mask = 0;
  // The first word (thumb) is shifted furthest. With 0/1 flags, [1, 0, 0, 0, 1] gives 0b10001 =
  // 17.
  for (std::uint16_t w : *words) mask = static_cast<std::uint16_t>(mask << 1 | w);
  co_return mask;
}

asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(ModbusCtx& ctx, std::uint8_t slave) {
  if (!has_touch_sensors("get_touch_sensor_fw_versions", ", return empty")) co_return std::vector<std::string>{};
  auto texts = co_await modbus::read_input_strings(ctx, slave, kFwVersions, 10, kSensors);
  if (texts)
    QZ_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: Ok({})", debug_list(*texts));
  else
    QZ_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: Err({})", texts.error().message);
  // The result passes through unchanged, error included; the branches above only log it.
  co_return texts;
}

}  // namespace qz::vorak
