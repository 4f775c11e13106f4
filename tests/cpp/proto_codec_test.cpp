// The codec against the wire bytes, debug texts and JSON texts that the devices and the log
// readers see.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/codec/format.h"
#include "support/proto_util.h"

namespace qz::proto {
namespace {

using testing::hex;
using testing::make;
using testing::to_hex;

std::string json_or_error(const pb::Message& m) {
  auto r = to_json(m);
  return r ? r.value() : "error: " + r.error().message;
}

template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& info) {
  return info.param.name;
}

// ---- Decoding: wire bytes to the JSON text (and debug text) of the decoded message ----------

struct DecodeCase {
  const char* name;
  const char* type;
  const char* bytes;
  const char* json;
  const char* debug = nullptr;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Renders) {
  const DecodeCase& c = GetParam();
  auto m = make(c.type);
  auto status = merge(*m, hex(c.bytes));
  ASSERT_TRUE(status) << status.error().debug_text();
  EXPECT_EQ(json_or_error(*m), c.json);
  if (c.debug != nullptr) EXPECT_EQ(debug_text(*m), c.debug);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, Decode,
    ::testing::Values(
        DecodeCase{"empty_payload", "vorak_proto.UMtrToApp", "", "{}",
                   "UMtrToApp { ota_resp: None, sys_log: None, device_info_feedback: None, factory_resp: None, "
                   "hand_info_resp: None }"},
        DecodeCase{"present_empty_submessage", "vorak_proto.UMtrToApp", "12 00", "{\"sysLog\":{}}"},
        DecodeCase{"oneof_last_member_wins_errcode", "vorak_proto.ExtraInfo", "08 05 10 01",
                   "{\"firmwareInfoErrcode\":\"FW_SIZE\"}", "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwSize)) }"},
        DecodeCase{"oneof_last_member_wins_offset", "vorak_proto.ExtraInfo", "10 01 08 05",
                   "{\"nextOffsetExpected\":5}", "ExtraInfo { extra: Some(NextOffsetExpected(5)) }"},
        DecodeCase{"enum_list_packed", "vorak_proto.FingerFault", "0A 02 01 02",
                   "{\"fingerFaultStatus\":[\"MOTOR_ERR\",\"ENCODER_ERR\"]}"},
        DecodeCase{"enum_list_unpacked", "vorak_proto.FingerFault", "08 01 08 02",
                   "{\"fingerFaultStatus\":[\"MOTOR_ERR\",\"ENCODER_ERR\"]}"},
        DecodeCase{"afe_packet", "uvo_proto.SensorApp", "08 07 A2 01 0C 08 03 22 03 01 02 03 22 03 04 05 06",
                   "{\"msgId\":7,\"afeData\":{\"seqNum\":3,\"channelAdcValue\":[\"AQID\",\"BAUG\"]}}"},
        DecodeCase{"floats_packed_then_single", "uvo_proto.ImuData", "3A 08 00 00 80 3F 00 00 00 40 3D 00 00 40 40",
                   "{\"eularRawData\":[1.0,2.0,3.0]}",
                   "ImuData { seq_num: 0, acc_raw_data: [], gyro_raw_data: [], eular_raw_data: [1.0, 2.0, 3.0], "
                   "port: PortNone, acc_correction_data: [], gyro_correction_data: [] }"},
        DecodeCase{"undeclared_fields_skipped", "uvo_proto.ImuData",
                   "10 05 19 01 02 03 04 05 06 07 08 1A 02 AA BB 2D 01 02 03 04 08 09", "{\"seqNum\":9}"},
        DecodeCase{"sensor_skips_control_box_field", "uvo_proto.SensorApp", "22 02 08 05 08 01", "{\"msgId\":1}"},
        DecodeCase{"control_box_reads_port_stat", "uvo_proto.ControlBoxToApp", "22 02 08 05 62 00 F2 01 00",
                   "{\"portStat\":{\"portConnectedBits\":5}}"},
        DecodeCase{"submessage_twice_merges", "uvo_proto.SensorApp", "12 06 12 01 41 1A 01 53 12 03 12 01 42",
                   "{\"deviceInfo\":{\"model\":\"B\",\"sn\":\"S\"}}"},
        DecodeCase{"report_twice_appends_rows", "uvo_proto.PpgData", "22 04 0A 02 08 01 22 08 12 02 10 05 0A 02 08 02",
                   "{\"report\":{\"raw\":[{\"green1\":1},{\"green1\":2}],\"algo\":[{\"hr\":5}]}}"},
        DecodeCase{"ten_byte_negative_int32", "uvo_proto.RawData", "18 FB FF FF FF FF FF FF FF FF 01", "{\"ir\":-5}"},
        DecodeCase{"long_varint_cut_to_32_bits", "vorak_proto.Rs485Config", "08 81 80 80 80 10", "{\"id\":1}"},
        DecodeCase{"unused_numbers_skipped", "vorak_proto.UMtrToMain", "30 01 3A 00 12 00",
                   "{\"motorFeedback\":{}}"},
        DecodeCase{"only_undeclared_field", "vorak_proto.UMtrToMain", "42 02 08 01", "{\"movementResp\":{}}"},
        DecodeCase{"motor_movement_packed", "vorak_proto.MtrMovementResp", "32 04 00 01 02 03",
                   "{\"motorMovement\":[\"IDLE\",\"NORMAL\",\"PROTECTED_ZONE\",\"STALL\"]}"},
        DecodeCase{"motor_movement_unnamed", "vorak_proto.MtrMovementResp", "32 02 00 04",
                   "error: Invalid variant 4", "MtrMovementResp { motor_movement: [Idle, 4] }"},
        DecodeCase{"bool_from_varint_2", "vorak_proto.MtrCmd", "20 02", "{\"lockFingers\":true}"},
        DecodeCase{"main_field_8_skipped", "vorak_proto.UMainToAppStd", "40 01 38 05", "{\"messageId\":5}"},
        DecodeCase{"hand_config_fields_1_2_skipped", "vorak_proto.HandConfig", "08 01 10 02", "{}"},
        DecodeCase{"button_event", "vorak_proto.UMtrToMain", "1A 05 08 01 10 E8 07",
                   "{\"buttonEvent\":{\"pressStatus\":\"PRESSING\",\"timestamp\":1000}}",
                   "UMtrToMain { imu_data: None, motor_feedback: None, button_event: Some(ButtonEvent { "
                   "press_status: Pressing, timestamp: 1000 }), bat_volt_resp: None, hand_type_resp: None, "
                   "movement_resp: None, rs485_cfg_resp: None, still_current_limit: None }"},
        DecodeCase{"group_of_undeclared_field_skipped", "vorak_proto.UMtrToApp", "4B 08 01 5B 5C 4C 12 00",
                   "{\"sysLog\":{}}"},
        DecodeCase{"enum_kept_raw", "uvo_proto.SensorApp", "18 09", "error: Invalid variant 9"},
        DecodeCase{"grip_config_twice_merges", "vorak_proto.TrainingParamStd", "1A 04 12 02 0A 00 1A 02 08 02",
                   "{\"gripConfig\":{\"index\":2,\"grip\":{}}}"}),
    case_name<DecodeCase>);

// ---- Decode errors: description and path -------------------------------------------------------

struct ErrorCase {
  const char* name;
  const char* type;
  const char* bytes;
  const char* description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;
};

class DecodeFails : public ::testing::TestWithParam<ErrorCase> {};

// A heap block of exactly the input's size, so that AddressSanitizer sees any read past its end.
struct ExactBuffer {
  explicit ExactBuffer(const std::vector<std::uint8_t>& bytes)
      : size(bytes.size()), data(std::make_unique<std::uint8_t[]>(bytes.size())) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  std::span<const std::uint8_t> span() const { return {data.get(), size}; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

TEST_P(DecodeFails, WithPath) {
  const ErrorCase& c = GetParam();
  auto m = make(c.type);
  const ExactBuffer input(hex(c.bytes));
  auto status = merge(*m, input.span());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().description, c.description);
  EXPECT_EQ(status.error().stack, c.stack);
}

using Stack = std::vector<std::pair<std::string_view, std::string_view>>;

INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeFails,
    ::testing::Values(
        ErrorCase{"tag_zero", "vorak_proto.UMtrToApp", "00", "invalid tag value: 0", {}},
        ErrorCase{"wire_type_7", "vorak_proto.UMtrToApp", "0F 00", "invalid wire type value: 7", {}},
        ErrorCase{"wire_type_6", "uvo_proto.SensorApp", "0E", "invalid wire type value: 6", {}},
        ErrorCase{"key_above_32_bits", "uvo_proto.SensorApp", "80 80 80 80 10", "invalid key value: 4294967296", {}},
        ErrorCase{"wrong_wire_nested", "vorak_proto.UMtrToApp", "0A 02 0A 00",
                  "invalid wire type: LengthDelimited (expected Varint)",
                  Stack{{"MtrOtaResp", "cmd_code"}, {"UMtrToApp", "ota_resp"}}},
        ErrorCase{"oneof_member_wrong_wire", "vorak_proto.UMtrToApp", "0A 04 1A 02 12 00",
                  "invalid wire type: LengthDelimited (expected Varint)",
                  Stack{{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
        ErrorCase{"factory_build_info", "vorak_proto.UMtrToApp", "22 05 F2 07 02 0A 00",
                  "invalid wire type: LengthDelimited (expected Varint)",
                  Stack{{"BuildInfo", "timestamp"}, {"FactoryResp", "build_info"}, {"UMtrToApp", "factory_resp"}}},
        ErrorCase{"two_byte_key_wrong_wire", "vorak_proto.UAppToMtr", "22 03 F2 07 00",
                  "invalid wire type: LengthDelimited (expected Varint)",
                  Stack{{"MtrFactoryOpReq", "get_build_info"}, {"UAppToMtr", "factory_req"}}},
        ErrorCase{"string_not_utf8", "uvo_proto.SensorApp", "12 04 12 02 C3 28",
                  "invalid string value: data is not UTF-8 encoded",
                  Stack{{"DeviceInfo", "model"}, {"SensorApp", "device_info"}}},
        ErrorCase{"usb_pid_length_delimited", "uvo_proto.DongleApp", "22 04 2A 02 0A 00",
                  "invalid wire type: LengthDelimited (expected Varint)",
                  Stack{{"UsbInfo", "usb_pid"}, {"DeviceSetupInfo", "usb_info"}, {"DongleApp", "setup_info"}}},
        ErrorCase{"bytes_as_varint", "uvo_proto.SensorApp", "8A 01 02 20 01",
                  "invalid wire type: Varint (expected LengthDelimited)",
                  Stack{{"ImuData", "acc_raw_data"}, {"SensorApp", "imu_data2"}}},
        ErrorCase{"deep_row", "uvo_proto.SensorApp", "F2 01 09 22 07 0A 05 0D 00 00 00 00",
                  "invalid wire type: ThirtyTwoBit (expected Varint)",
                  Stack{{"RawData", "green1"}, {"PpgReport", "raw"}, {"PpgData", "report"}, {"SensorApp", "ppg_data"}}},
        ErrorCase{"truncated_varint", "vorak_proto.UAppToMainStd", "2A 02 10 80", "invalid varint",
                  Stack{{"ImuCmd", "set_gyro_sr"}, {"UAppToMainStd", "imu_config"}}},
        ErrorCase{"repeated_element", "vorak_proto.UMainToAppStd", "12 04 2A 02 08 01",
                  "invalid wire type: Varint (expected LengthDelimited)",
                  Stack{{"ChannelData", "data"}, {"EmgData", "channel_data"}, {"UMainToAppStd", "emg_data"}}},
        ErrorCase{"training_float", "vorak_proto.UMainToAppStd", "22 04 32 02 50 00",
                  "invalid wire type: Varint (expected ThirtyTwoBit)",
                  Stack{{"LrParamStd", "class_4_intercept"}, {"TrainingParamStd", "lr_param"},
                        {"UMainToAppStd", "training_param_resp"}}},
        ErrorCase{"hand_defs", "vorak_proto.UMtrToApp", "2A 06 2A 04 1A 02 10 00",
                  "invalid wire type: Varint (expected LengthDelimited)",
                  Stack{{"PwmLitmits", "homing_forward_pwm"}, {"HandDefsVars", "pwm_limits"},
                        {"HandInfoResp", "hand_defs_vars"}, {"UMtrToApp", "hand_info_resp"}}},
        ErrorCase{"float_short", "vorak_proto.BatVoltResp", "0D 00 00 80", "buffer underflow",
                  Stack{{"BatVoltResp", "bat_volt"}}},
        ErrorCase{"float_crosses_nested_end", "vorak_proto.UMtrToMain", "22 02 0D 00 00 80 3F",
                  "delimited length exceeded", Stack{{"UMtrToMain", "bat_volt_resp"}}},
        ErrorCase{"length_past_payload", "vorak_proto.UMtrToApp", "0A 05 08 01", "buffer underflow",
                  Stack{{"UMtrToApp", "ota_resp"}}},
        ErrorCase{"last_field_crosses_parent", "vorak_proto.UMtrToApp", "0A 01 08 01", "delimited length exceeded",
                  Stack{{"UMtrToApp", "ota_resp"}}},
        ErrorCase{"nested_length_past_parent", "vorak_proto.UMtrToApp", "0A 02 1A 04 08 01 08 02",
                  "delimited length exceeded", Stack{{"UMtrToApp", "ota_resp"}}},
        ErrorCase{"string_past_payload", "vorak_proto.SysLog", "1A 05 41", "buffer underflow",
                  Stack{{"SysLog", "file_name"}}},
        ErrorCase{"packed_float_crosses_run", "uvo_proto.ImuData", "3A 05 00 00 80 3F 00 00 00 40",
                  "delimited length exceeded", Stack{{"ImuData", "eular_raw_data"}}},
        ErrorCase{"packed_varint_crosses_run", "vorak_proto.FingerFault", "0A 01 81 01",
                  "delimited length exceeded", Stack{{"FingerFault", "finger_fault_status"}}},
        ErrorCase{"packed_run_past_payload", "uvo_proto.ImuData", "3A 04 00 00 80", "buffer underflow",
                  Stack{{"ImuData", "eular_raw_data"}}},
        ErrorCase{"packed_wrong_element_wire", "uvo_proto.ImuData", "38 01", "invalid wire type: Varint (expected ThirtyTwoBit)",
                  Stack{{"ImuData", "eular_raw_data"}}},
        ErrorCase{"end_group_alone", "vorak_proto.UMtrToApp", "4C", "unexpected end group tag", {}},
        ErrorCase{"end_group_other_number", "vorak_proto.UMtrToApp", "4B 54", "unexpected end group tag", {}},
        ErrorCase{"group_never_closed", "vorak_proto.UMtrToApp", "4B 08 01", "invalid varint", {}},
        ErrorCase{"declared_field_as_group", "vorak_proto.UMtrToApp", "0B 0C",
                  "invalid wire type: StartGroup (expected LengthDelimited)", Stack{{"UMtrToApp", "ota_resp"}}},
        ErrorCase{"skip_64_bit_short", "vorak_proto.UMtrToApp", "49 00 00", "buffer underflow", {}},
        ErrorCase{"eleven_byte_varint", "vorak_proto.Rs485Config", "08 FF FF FF FF FF FF FF FF FF FF 01",
                  "invalid varint", Stack{{"Rs485Config", "id"}}},
        ErrorCase{"tenth_byte_above_one", "vorak_proto.Rs485Config", "08 80 80 80 80 80 80 80 80 80 02",
                  "invalid varint", Stack{{"Rs485Config", "id"}}},
        ErrorCase{"key_missing_after_nested", "uvo_proto.SensorApp", "12 01 80", "invalid varint",
                  Stack{{"SensorApp", "device_info"}}}),
    case_name<ErrorCase>);

TEST(DecodeFails, DeepGroupNestingHitsRecursionLimit) {
  // Skipping an undeclared group spends one level of the budget of 100 per nested group.
  auto nested = [](int depth) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(depth), 0x4B);  // field 9, StartGroup
    bytes.insert(bytes.end(), static_cast<std::size_t>(depth), 0x4C);
    return bytes;
  };
  vorak_proto::UMtrToApp m;
  EXPECT_TRUE(merge(m, nested(100)));
  auto status = merge(m, nested(101));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().description, "recursion limit reached");
  EXPECT_TRUE(status.error().stack.empty());

  // Inside a first-level sub-message the budget is one lower.
  std::vector<std::uint8_t> inner = nested(100);
  std::vector<std::uint8_t> wrapped{0x12, static_cast<std::uint8_t>(0x80 | (inner.size() & 0x7F)),
                                    static_cast<std::uint8_t>(inner.size() >> 7)};
  wrapped.insert(wrapped.end(), inner.begin(), inner.end());
  status = merge(m, wrapped);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().description, "recursion limit reached");
  EXPECT_EQ(status.error().stack, (Stack{{"UMtrToApp", "sys_log"}}));
}

TEST(DecodeFails, EveryTruncationStaysInBounds) {
  auto full = make("uvo_proto.SensorApp",
                   "msg_id: 300 device_info { sensor_type: SENSOR_EEG model: 'm\xc3\xa9' sensor_features: 70000 } "
                   "imu_data { seq_num: 1 acc_raw_data: '\x01\x02' eular_raw_data: [1, 2] port: -1 } "
                   "afe_data { seq_num: 2 channel_adc_value: ['abc', 'de'] } "
                   "ppg_data { report { raw { ir: -5 } algo { hr: 60 } } }");
  const auto bytes = encode(*full);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const ExactBuffer prefix({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)});
    uvo_proto::SensorApp m;
    (void)merge(m, prefix.span());  // either outcome; AddressSanitizer checks the reads
  }
  uvo_proto::SensorApp m;
  EXPECT_TRUE(merge(m, ExactBuffer(bytes).span()));
  EXPECT_EQ(debug_text(m), debug_text(*full));
}

TEST(DecodeFails, ErrorDebugText) {
  auto r = decode<vorak_proto::UMtrToApp>(hex("0A 02 0A 00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_text(),
            "ProtoDecodeError { description: \"invalid wire type: LengthDelimited (expected Varint)\", stack: "
            "[(\"MtrOtaResp\", \"cmd_code\"), (\"UMtrToApp\", \"ota_resp\")] }");
}

TEST(Decode, TypedDecodeGivesTheMessage) {
  auto r = decode<uvo_proto::SensorApp>(hex("08 07 A2 01 04 08 03 22 00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg_id(), 7u);
  ASSERT_TRUE(r->has_afe_data());
  EXPECT_EQ(r->afe_data().seq_num(), 3u);
  ASSERT_EQ(r->afe_data().channel_adc_value_size(), 1);
  EXPECT_EQ(r->afe_data().channel_adc_value(0), "");
}

// ---- Encoding -------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  const char* type;
  const char* text;
  const char* bytes;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, Bytes) {
  const EncodeCase& c = GetParam();
  auto m = make(c.type, c.text);
  const auto bytes = encode(*m);
  EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes)));
  EXPECT_EQ(encoded_size(*m), bytes.size());
  // And back: the decoded bytes encode to the same bytes.
  auto again = make(c.type);
  ASSERT_TRUE(merge(*again, bytes));
  EXPECT_EQ(to_hex(encode(*again)), to_hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Wire, Encode,
    ::testing::Values(
        EncodeCase{"ota_request", "vorak_proto.UAppToMtr", "ota_operation_request { cmd_code: OTACMD_ENTER_OTA }",
                   "0A 02 08 01"},
        EncodeCase{"build_info_request", "vorak_proto.UAppToMtr", "factory_req { get_build_info: true }",
                   "22 03 F0 07 01"},
        EncodeCase{"debug_level", "vorak_proto.UAppToMtr", "factory_req { set_debug_level: 300 }",
                   "22 04 F8 07 AC 02"},
        EncodeCase{"empty_present_submessage", "vorak_proto.UAppToMtr", "hand_info_req { req: false }", "1A 00"},
        EncodeCase{"empty_nested_submessage", "vorak_proto.UAppToMtr", "set_pid_param_temp { pid_param {} }",
                   "2A 02 1A 00"},
        EncodeCase{"pid_list_in_order", "vorak_proto.UAppToMtr",
                   "factory_req { set_pid_param_perm { type: POSITION } set_pid_param_perm { type: SPEED } "
                   "set_pid_param_perm { type: CURRENT } }",
                   "22 0C 2A 02 08 01 2A 02 08 02 2A 02 08 03"},
        EncodeCase{"negative_enum_ten_bytes", "vorak_proto.OtaOpReq", "cmd_code: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
        EncodeCase{"setup_info", "uvo_proto.DeviceSetupInfo",
                   "model: 'K1' mac_address: '\\xAA\\xBB\\xCC\\xDD\\xEE\\xFF' usb_info { usb_pid: 4660 }",
                   "12 02 4B 31 22 06 AA BB CC DD EE FF 2A 03 08 B4 24"},
        EncodeCase{"setup_info_empty_usb", "uvo_proto.DeviceSetupInfo", "usb_info {}", "2A 00"},
        EncodeCase{"sensor_get_info", "uvo_proto.AppSensor", "msg_id: 1 msg_cmd: GET_DEVICE_INFO", "08 01 10 01"},
        EncodeCase{"dongle_config_get", "uvo_proto.AppDongle", "msg_id: 2 msg_type: CONFIG_GET", "08 02 10 02"},
        EncodeCase{"box_flex", "uvo_proto.AppToControlBox", "msg_id: 3 flex_config { sample_rate: SAMPLING_RATE_100 }",
                   "08 03 CA 01 02 08 04"},
        EncodeCase{"box_flex_default", "uvo_proto.AppToControlBox", "msg_id: 3 flex_config {}", "08 03 CA 01 00"},
        EncodeCase{"sensor_imu", "uvo_proto.AppSensor", "msg_id: 2 imu_config { imu_mode: ACC imu_sr: IMU_SR_25 }",
                   "08 02 52 04 08 01 10 02"},
        EncodeCase{"sensor_afe", "uvo_proto.AppSensor", "afe_config { sample_rate: AFE_SR_250 channel_bits: 255 }",
                   "A2 01 05 08 03 10 FF 01"},
        EncodeCase{"calibration_float", "uvo_proto.AppSensor",
                   "imu_config { imu_calibration { acc_correction { x: 1 } } }", "52 09 2A 07 12 05 0D 00 00 80 3F"},
        EncodeCase{"msg_cmd_minus_one", "uvo_proto.AppSensor", "msg_cmd: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
        EncodeCase{"all_default", "uvo_proto.AppSensor", "", ""},
        EncodeCase{"unnamed_enum_kept", "uvo_proto.BleConfig", "pair_cmd: 9", "18 09"},
        EncodeCase{"negative_int32", "vorak_proto.MotorGearsDef", "no_load_m_a_min: -5",
                   "28 FB FF FF FF FF FF FF FF FF 01"},
        EncodeCase{"packed_signed_list", "vorak_proto.ForceControl", "pwm_limit_force_small: [100, -1]",
                   "12 0B 64 FF FF FF FF FF FF FF FF FF 01"},
        EncodeCase{"packed_unsigned_list", "vorak_proto.FingerAttributesDef", "mtr_rotate_speed_max: [1, 300]",
                   "0A 03 01 AC 02"},
        EncodeCase{"battery_profile_present", "vorak_proto.HandDefsVars", "battery_profile {}", "2A 00"},
        EncodeCase{"negative_zero_left_out", "uvo_proto.Xyz", "x: -0.0 y: 0", ""},
        EncodeCase{"nan_written", "uvo_proto.Xyz", "z: nan", "1D 00 00 C0 7F"},
        EncodeCase{"oneof_zero_member_written", "vorak_proto.ExtraInfo", "next_offset_expected: 0", "08 00"},
        EncodeCase{"declaration_order_is_not_wire_order", "vorak_proto.UMainToAppStd",
                   "hand_config { gesture_to_locked: 1 } message_id: 5 vibration_config {}",
                   "38 05 4A 02 18 01 52 00"}),
    case_name<EncodeCase>);

TEST(Encode, FirmwareChunk) {
  vorak_proto::UAppToMtr m;
  auto* req = m.mutable_ota_operation_request();
  req->set_cmd_code(vorak_proto::OtaCmdCode::OTACMD_SEND_FW_DATA);
  req->mutable_firmware_data()->set_data(std::string(499, '\x5A'));
  const auto bytes = encode(m);
  ASSERT_EQ(bytes.size(), 510u);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 11}), "0A FB 03 08 03 12 F6 03 12 F3 03");
}

// ---- Rendering: JSON text and debug text of built messages ----------------------------------

struct RenderCase {
  const char* name;
  const char* type;
  const char* text;
  const char* json;
  const char* debug = nullptr;
};

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, Texts) {
  const RenderCase& c = GetParam();
  auto m = make(c.type, c.text);
  EXPECT_EQ(json_or_error(*m), c.json);
  if (c.debug != nullptr) EXPECT_EQ(debug_text(*m), c.debug);
}

INSTANTIATE_TEST_SUITE_P(
    Hand, Render,
    ::testing::Values(
        RenderCase{"ota_response", "vorak_proto.MtrOtaResp",
                   "cmd_code: OTACMD_SEND_FW_DATA cmd_status: OK_FW_DATA_ACCEPTED cmd_extra_info { "
                   "next_offset_expected: 998 }",
                   "{\"cmdCode\":\"OTACMD_SEND_FW_DATA\",\"cmdStatus\":\"OK_FW_DATA_ACCEPTED\",\"cmdExtraInfo\":{"
                   "\"nextOffsetExpected\":998}}",
                   "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: OkFwDataAccepted, cmd_extra_info: "
                   "Some(ExtraInfo { extra: Some(NextOffsetExpected(998)) }) }"},
        RenderCase{"oneof_enum_zero_by_name", "vorak_proto.ExtraInfo", "firmware_info_errcode: UNUSED",
                   "{\"firmwareInfoErrcode\":\"UNUSED\"}"},
        RenderCase{"oneof_unset", "vorak_proto.MtrOtaResp", "cmd_extra_info {}", "{\"cmdExtraInfo\":{}}",
                   "MtrOtaResp { cmd_code: OtacmdUnused, cmd_status: Unused, cmd_extra_info: Some(ExtraInfo { extra: "
                   "None }) }"},
        RenderCase{"oneof_unnamed", "vorak_proto.ExtraInfo", "firmware_info_errcode: 5", "error: Invalid variant 5",
                   "ExtraInfo { extra: Some(FirmwareInfoErrcode(5)) }"},
        RenderCase{"ota_status_unnamed", "vorak_proto.MtrOtaResp", "cmd_status: 15", "error: Invalid variant 15"},
        RenderCase{"legacy_fault_127", "vorak_proto.DeprecatedDevInfoFeedback",
                   "finger_fault { finger_fault_status: [0, 127] }", "error: Invalid variant 127",
                   "DeprecatedDevInfoFeedback { build_info: None, fw_version: \"\", bat_volt: 0.0, finger_fault: "
                   "Some(FingerFault { finger_fault_status: [NoFault, 127] }), hand_type: NotDefined }"},
        RenderCase{"fault_127_named", "vorak_proto.FingerFault", "finger_fault_status: [0, 127]",
                   "{\"fingerFaultStatus\":[\"UNUSED\",\"NO_FAULT_DETECTED\"]}"},
        RenderCase{"nested_build_info_name", "vorak_proto.DeprecatedDevInfoFeedback",
                   "build_info { build_tag: RELEASE }", "{\"buildInfo\":{\"buildTag\":\"RELEASE\"}}",
                   "DeprecatedDevInfoFeedback { build_info: Some(BuildInfo { build_date: \"\", build_time: \"\", "
                   "build_project: \"\", git_branch: \"\", git_commit_hash: \"\", build_tag: Release }), fw_version: "
                   "\"\", bat_volt: 0.0, finger_fault: None, hand_type: NotDefined }"},
        RenderCase{"raw_type_label", "vorak_proto.SetPidCmd", "pid_param { kp: 1 }",
                   "{\"pidParam\":{\"kp\":1.0}}",
                   "SetPidCmd { r#type: Unused, finger_id: FingeridUnused, pid_param: Some(PidParam { kp: 1.0, ki: "
                   "0.0, kd: 0.0 }) }"},
        RenderCase{"generic_request", "vorak_proto.GenericReq", "req: true", "{\"req\":true}", "GenericReq { req: true }"},
        RenderCase{"uint64_as_string", "vorak_proto.BuildInfo", "timestamp: 18446744073709551615",
                   "{\"timestamp\":\"18446744073709551615\"}"},
        RenderCase{"bytes_base64", "vorak_proto.PwmLitmits", "limit_zone_pwm_max: '\\x01\\x02\\x03'",
                   "{\"limitZonePwmMax\":\"AQID\"}",
                   "PwmLitmits { limit_zone_pwm_max: [1, 2, 3], homing_forward_pwm: [], all_time_pwm_max: [] }"},
        RenderCase{"hand_type_minus_one", "vorak_proto.HandDefsVars", "hand_type: -1", "error: Invalid variant -1",
                   "HandDefsVars { finger_attr: None, motor_gears: None, pwm_limits: None, hand_type: -1, "
                   "battery_profile: None }"},
        RenderCase{"force_level_4", "vorak_proto.ForceControl", "force_level: 4", "error: Invalid variant 4"},
        RenderCase{"message_id_after_hand_config", "vorak_proto.UMainToAppStd", "message_id: 5 hand_config {}",
                   "{\"handConfig\":{},\"messageId\":5}"},
        RenderCase{"main_status_empty", "vorak_proto.UMainToAppStd", "mainboard_status {}",
                   "{\"mainboardStatus\":{}}"},
        RenderCase{"main_status_mode", "vorak_proto.UMainToAppStd", "mainboard_status { mode_config_resp {} }",
                   "{\"mainboardStatus\":{\"modeConfigResp\":{}}}"},
        RenderCase{"empty_channel", "vorak_proto.EmgData", "channel_data {}", "{\"channelData\":[{}]}"},
        RenderCase{"vibration_lists", "vorak_proto.VibrationDebugReq", "motor_cfg0 {} motor_cfg0 {} motor_cfg0 {}",
                   "{\"motorCfg0\":[{},{},{}]}"},
        RenderCase{"gyro_rate_48", "vorak_proto.EulerAngle", "sample_rate: 48", "{\"sampleRate\":\"GYRO_SR_52\"}"},
        RenderCase{"acc_rate_24", "vorak_proto.AccData", "sample_rate: 24", "error: Invalid variant 24",
                   "AccData { seq_num: 0, sample_rate: 24, acc_raw: [] }"},
        RenderCase{"mac_bytes_and_string", "vorak_proto.MainFactoryOpReq", "mac_address: '\\x01\\x02'",
                   "{\"macAddress\":\"AQI=\"}"},
        RenderCase{"training_single", "vorak_proto.TrainingParamStd", "electrode_mode: SINGLE",
                   "{\"electrodeMode\":\"SINGLE\"}"},
        RenderCase{"classifier_zero_floats", "vorak_proto.TrainingParamStd",
                   "classifier_param { trigger_threshold: -0.0 pulse_time: nan }",
                   "{\"classifierParam\":{\"pulseTime\":null}}"},
        RenderCase{"led_color_8", "vorak_proto.GripConfigStd", "led_color: 8", "error: Invalid variant 8"},
        RenderCase{"motor_command", "vorak_proto.UMainToMtr",
                   "mtr_cmd { ctrl_mode: POSITION sample_rate: RATE_10MS lock_fingers: true }",
                   "{\"mtrCmd\":{\"ctrlMode\":\"POSITION\",\"sampleRate\":\"RATE_10MS\",\"lockFingers\":true}}"},
        RenderCase{"report_rate_3", "vorak_proto.MtrCmd", "sample_rate: 3", "error: Invalid variant 3"},
        RenderCase{"report_rate_off", "vorak_proto.MtrCmd", "sample_rate: 16383", "{\"sampleRate\":\"RATE_OFF\"}",
                   "MtrCmd { ctrl_mode: Unused, expect_status: None, sample_rate: RateOff, lock_fingers: false }"},
        RenderCase{"subscribe", "vorak_proto.MtrCmd", "ctrl_mode: 127", "{\"ctrlMode\":\"SUBSCRIBE\"}"},
        RenderCase{"ctrl_mode_8", "vorak_proto.MtrCmd", "ctrl_mode: 8", "error: Invalid variant 8"},
        RenderCase{"bat_volt_zero", "vorak_proto.UMtrToMain", "bat_volt_resp { bat_volt: 0 }",
                   "{\"batVoltResp\":{}}"},
        RenderCase{"bat_volt_inf", "vorak_proto.BatVoltResp", "bat_volt: inf", "{\"batVolt\":null}"},
        RenderCase{"finger_status_list", "vorak_proto.MtrFeedback",
                   "current_finger_status {} current_finger_status { positions: '\\x01' }",
                   "{\"currentFingerStatus\":[{},{\"positions\":\"AQ==\"}]}"},
        RenderCase{"info_resp_error", "vorak_proto.DataTransferResp", "info_resp: ERROR", "{\"infoResp\":\"ERROR\"}"},
        RenderCase{"info_resp_zero", "vorak_proto.DataTransferResp", "info_resp: SUCCESS", "{}"},
        RenderCase{"transfer_resp", "vorak_proto.TransferResp", "transfer_completed: true expected_offset: 4096",
                   "{\"transferCompleted\":true,\"expectedOffset\":4096}"},
        RenderCase{"transfer_error_1", "vorak_proto.TransferResp", "error_code: 1", "error: Invalid variant 1",
                   "TransferResp { transfer_completed: false, expected_offset: 0, error_code: 1 }"},
        RenderCase{"gestures", "vorak_proto.GestureConfigResp", "gestures {} gestures { gesture: [1, 2] }",
                   "{\"gestures\":[{},{\"gesture\":[1,2]}]}"},
        RenderCase{"model_param_float", "vorak_proto.ModelParam", "intuitive_quantize_threshold: 0.5",
                   "{\"intuitiveQuantizeThreshold\":0.5}"},
        RenderCase{"model_command_zero", "vorak_proto.ModelConfig", "model_command: ADD_MODEL", "{}"},
        RenderCase{"ota_reset", "vorak_proto.OtaResetMain", "type: DEVICE delay_ms: 100",
                   "{\"type\":\"DEVICE\",\"delayMs\":100}", "OtaResetMain { r#type: Device, delay_ms: 100 }"},
        RenderCase{"json_escapes", "vorak_proto.SysLog", "message: 'a\"b\\\\c\\nd\\x01\\t\\x7f\\xc3\\xa9'",
                   "{\"message\":\"a\\\"b\\\\c\\nd\\u0001\\t\x7f\xc3\xa9\"}",
                   "SysLog { time_stamp: 0, line_num: 0, file_name: \"\", message: "
                   "\"a\\\"b\\\\c\\nd\\u{1}\\t\\u{7f}\xc3\xa9\" }"}),
    case_name<RenderCase>);

INSTANTIATE_TEST_SUITE_P(
    Kit, Render,
    ::testing::Values(
        RenderCase{"ota_state", "uvo_proto.SensorApp", "msg_id: 5 ota_resp { state: DOWNLOAD_FINISHED }",
                   "{\"msgId\":5,\"otaResp\":{\"state\":\"DOWNLOAD_FINISHED\"}}"},
        RenderCase{"ota_resp_empty", "uvo_proto.SensorApp", "msg_id: 5 ota_resp {}", "{\"msgId\":5,\"otaResp\":{}}"},
        RenderCase{"second_imu", "uvo_proto.SensorApp", "imu_data2 {}", "{\"imuData2\":{}}"},
        RenderCase{"device_event_9", "uvo_proto.SensorApp", "device_event: 9", "error: Invalid variant 9"},
        RenderCase{"port_stat", "uvo_proto.ControlBoxToApp",
                   "port_stat { port_connected_bits: 5 box_sensor_list: [1, 0, 3] }",
                   "{\"portStat\":{\"portConnectedBits\":5,\"boxSensorList\":[\"SENS_IMU\",\"SENS_NONE\","
                   "\"SENS_HALL\"]}}"},
        RenderCase{"port_stat_unnamed", "uvo_proto.ControlBoxToApp", "port_stat { box_sensor_list: [1, 5] }",
                   "error: Invalid variant 5"},
        RenderCase{"dongle", "uvo_proto.DongleApp",
                   "error: SUCCESS pairing_status: PAIRED setup_info { model: 'K1' mac_address: "
                   "'\\xAA\\xBB\\xCC\\xDD\\xEE\\xFF' usb_info { usb_pid: 4660 } }",
                   "{\"error\":\"SUCCESS\",\"setupInfo\":{\"model\":\"K1\",\"macAddress\":\"qrvM3e7/\",\"usbInfo\":{"
                   "\"usbPid\":4660}},\"pairingStatus\":\"PAIRED\"}"},
        RenderCase{"dongle_default", "uvo_proto.DongleApp", "", "{}",
                   "DongleApp { msg_id: 0, error: ErrNone, device_info: None, setup_info: None, pairing_status: "
                   "None, ota_resp: None }"},
        RenderCase{"device_info_type_first", "uvo_proto.DeviceInfo", "model: 'M' sensor_type: SENSOR_PPG",
                   "{\"sensorType\":\"SENSOR_PPG\",\"model\":\"M\"}"},
        RenderCase{"acc_data", "uvo_proto.AccData",
                   "seq_num: 9 port: PORT_A acc_raw_data: '\\x01\\x02' acc_correction_data: 0.5",
                   "{\"seqNum\":9,\"port\":\"PORT_A\",\"accRawData\":\"AQI=\",\"accCorrectionData\":[0.5]}",
                   "AccData { seq_num: 9, port: PortA, acc_raw_data: [1, 2], acc_correction_data: [0.5] }"},
        RenderCase{"afe_empty_element", "uvo_proto.AfeData", "channel_adc_value: ['\\x01', '']",
                   "{\"channelAdcValue\":[\"AQ==\",\"\"]}",
                   "AfeData { seq_num: 0, lead_off_bits: 0, channel_adc_value: [[1], []] }"},
        RenderCase{"flex_error", "uvo_proto.FlexData", "error: CONFIG_ERR_PARAMETER seq_num: 4",
                   "{\"error\":\"CONFIG_ERR_PARAMETER\",\"seqNum\":4}"},
        RenderCase{"flex_error_7", "uvo_proto.FlexData", "error: 7", "error: Invalid variant 7",
                   "FlexData { error: 7, seq_num: 0, channel_adc_value: [] }"},
        RenderCase{"hall_key_order", "uvo_proto.HallData",
                   "port: PORT_B magnetic_intensity: '\\x01' hall_value: '\\x02' sample_rate: SAMPLING_RATE_25 "
                   "seq_num: 1 error: CONFIG_ERR_HARDWARE",
                   "{\"error\":\"CONFIG_ERR_HARDWARE\",\"seqNum\":1,\"sampleRate\":\"SAMPLING_RATE_25\",\"hallValue\":"
                   "\"Ag==\",\"magneticIntensity\":\"AQ==\",\"port\":\"PORT_B\"}"},
        RenderCase{"ppg_raw_row", "uvo_proto.PpgData", "report { raw {} }", "{\"report\":{\"raw\":[{}]}}"},
        RenderCase{"ppg_report_empty", "uvo_proto.PpgData", "report {}", "{\"report\":{}}"},
        RenderCase{"algo_zero_enums", "uvo_proto.AlgoData", "spo2_ur_flag: true", "{\"spo2UrFlag\":true}",
                   "AlgoData { op_mode: OpModeContHrmContSpo2, hr: 0, hr_conf: 0, rr: 0, rr_conf: 0, activity: "
                   "PpgActRest, r: 0, spo2_conf: 0, spo2: 0, spo2_progress: 0, spo2_lsq_flag: false, spo2_mt_flag: "
                   "false, spo2_lp_flag: false, spo2_ur_flag: true, spo2_state: Spo2StateLedAdjustment, scd_state: "
                   "ScdStateUndetected }"},
        RenderCase{"ppg_chip_0", "uvo_proto.PpgInfo", "chip: 0 version: '1.2'", "{\"version\":\"1.2\"}"},
        RenderCase{"ppg_chip_1", "uvo_proto.PpgInfo", "chip: 1 version: '1.2'",
                   "{\"chip\":\"PPG_GH3011\",\"version\":\"1.2\"}",
                   "PpgInfo { dev_err: ErrNone, chip: PpgGh3011, version: \"1.2\" }"},
        RenderCase{"ppg_chip_2", "uvo_proto.PpgInfo", "chip: 2", "error: Invalid variant 2"},
        RenderCase{"nan_element", "uvo_proto.ImuData", "eular_raw_data: [nan, 1, -0.0]",
                   "{\"eularRawData\":[null,1.0,-0.0]}"},
        RenderCase{"imu_config", "uvo_proto.ImuConfig", "imu_mode: ACC imu_sr: IMU_SR_25",
                   "{\"imuMode\":\"ACC\",\"imuSr\":\"IMU_SR_25\"}",
                   "ImuConfig { imu_mode: Acc, imu_sr: ImuSr25, port: PortNone, data_type: TypeUnspecified, "
                   "imu_calibration: None }"},
        RenderCase{"calibration_empty", "uvo_proto.ImuConfig", "imu_calibration {}", "{\"imuCalibration\":{}}"},
        RenderCase{"calibration_vector_empty", "uvo_proto.ImuConfig", "imu_calibration { acc_correction {} }",
                   "{\"imuCalibration\":{\"accCorrection\":{}}}"},
        RenderCase{"soft_iron", "uvo_proto.MagCalibration",
                   "mag_soft_iron_correction {} mag_soft_iron_correction { x: 1.5 }",
                   "{\"magSoftIronCorrection\":[{},{\"x\":1.5}]}"},
        RenderCase{"coefficient_nan", "uvo_proto.ImuConfResp", "acc_coefficient: nan", "{\"accCoefficient\":null}"},
        RenderCase{"coefficient_negative_zero", "uvo_proto.ImuConfResp", "acc_coefficient: -0.0", "{}"},
        RenderCase{"resp_err_4", "uvo_proto.MagConfResp", "resp_err: 4", "error: Invalid variant 4"},
        RenderCase{"port_9", "uvo_proto.HallConfig", "port: 9", "error: Invalid variant 9",
                   "HallConfig { hall_sr: None, port: 9 }"},
        RenderCase{"port_minus_one", "uvo_proto.HallConfig", "port: -1", "error: Invalid variant -1",
                   "HallConfig { hall_sr: None, port: -1 }"},
        RenderCase{"sensor_request", "uvo_proto.AppSensor", "msg_id: 1 msg_cmd: GET_DEVICE_INFO",
                   "{\"msgId\":1,\"msgCmd\":\"GET_DEVICE_INFO\"}",
                   "AppSensor { msg_id: 1, msg_cmd: GetDeviceInfo, device_info_cfg: None, ble_conf: None, ota_cfg: "
                   "None, imu_config: None, mag_config: None, afe_config: None, acc_config: None, flex_config: None, "
                   "ppg_config: None }"},
        RenderCase{"msg_cmd_5", "uvo_proto.AppSensor", "msg_cmd: 5", "error: Invalid variant 5"},
        RenderCase{"msg_cmd_6", "uvo_proto.AppSensor", "msg_cmd: 6", "{\"msgCmd\":\"START_DATA_STREAM\"}"},
        RenderCase{"box_flex_empty", "uvo_proto.AppToControlBox", "flex_config {}", "{\"flexConfig\":{}}"},
        RenderCase{"dongle_pair_stat", "uvo_proto.AppDongle", "msg_id: 7 msg_type: PAIR_STAT",
                   "{\"msgId\":7,\"msgType\":\"PAIR_STAT\"}"},
        RenderCase{"ota_data", "uvo_proto.OtaData", "offset: 1 data: '\\x01\\x02' finished: true",
                   "{\"offset\":1,\"data\":\"AQI=\",\"finished\":true}"}),
    case_name<RenderCase>);

TEST(DebugText, PrettyForm) {
  auto m = make("vorak_proto.MtrOtaResp", "cmd_code: 9 cmd_extra_info { next_offset_expected: 4 }");
  EXPECT_EQ(debug_text(*m, {.pretty = true}),
            "MtrOtaResp {\n"
            "    cmd_code: 9,\n"
            "    cmd_status: Unused,\n"
            "    cmd_extra_info: Some(\n"
            "        ExtraInfo {\n"
            "            extra: Some(\n"
            "                NextOffsetExpected(\n"
            "                    4,\n"
            "                ),\n"
            "            ),\n"
            "        },\n"
            "    ),\n"
            "}");
  auto a = make("uvo_proto.AfeData", "seq_num: 1 channel_adc_value: ['\\x01', '']");
  EXPECT_EQ(debug_text(*a, {.pretty = true}),
            "AfeData {\n"
            "    seq_num: 1,\n"
            "    lead_off_bits: 0,\n"
            "    channel_adc_value: [\n"
            "        [\n"
            "            1,\n"
            "        ],\n"
            "        [],\n"
            "    ],\n"
            "}");
}

TEST(DebugText, Hexadecimal) {
  auto m = make("vorak_proto.HandDefsVars", "hand_type: -1 motor_gears { encoder_line: 255 }");
  const std::string lower = debug_text(*m, {.hex = DebugStyle::Hex::Lower});
  EXPECT_NE(lower.find("hand_type: ffffffff"), std::string::npos) << lower;
  EXPECT_NE(lower.find("encoder_line: ff,"), std::string::npos) << lower;
  EXPECT_NE(debug_text(*m, {.hex = DebugStyle::Hex::Upper}).find("hand_type: FFFFFFFF"), std::string::npos);
}

// ---- Enumeration lookups ----------------------------------------------------------------------

struct EnumCase {
  const char* name;
  const pb::EnumDescriptor* enumeration;
  std::int32_t value;
  const char* debug_name;  // nullptr: names no row
  const char* json_name;
};

class EnumLookup : public ::testing::TestWithParam<EnumCase> {};

TEST_P(EnumLookup, Row) {
  const EnumCase& c = GetParam();
  const EnumRow* row = enum_info(c.enumeration).find(c.value);
  if (c.debug_name == nullptr) {
    EXPECT_EQ(row, nullptr);
    return;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->debug_name, c.debug_name);
  EXPECT_EQ(row->json_name, c.json_name);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EnumLookup,
    ::testing::Values(
        EnumCase{"acc_sr_16", vorak_proto::AccSr::Value_descriptor(), 16, "AccSr125", "ACC_SR_12_5"},
        EnumCase{"acc_sr_17", vorak_proto::AccSr::Value_descriptor(), 17, nullptr, nullptr},
        EnumCase{"acc_sr_176", vorak_proto::AccSr::Value_descriptor(), 176, nullptr, nullptr},
        EnumCase{"acc_sr_256", vorak_proto::AccSr::Value_descriptor(), 256, nullptr, nullptr},
        EnumCase{"acc_sr_144", vorak_proto::AccSr::Value_descriptor(), 144, "AccSr3332", "ACC_SR_3332"},
        EnumCase{"acc_sr_240", vorak_proto::AccSr::Value_descriptor(), 240, "AccPowerDown", "ACC_POWER_DOWN"},
        EnumCase{"gyro_sr_144", vorak_proto::GyroSr::Value_descriptor(), 144, nullptr, nullptr},
        EnumCase{"ota_cmd_code_5", vorak_proto::OtaCmdCode::Value_descriptor(), 5, nullptr, nullptr},
        EnumCase{"ota_cmd_code_7", vorak_proto::OtaCmdCode::Value_descriptor(), 7, "OtacmdSysReboot", "OTACMD_SYS_REBOOT"},
        EnumCase{"ctrl_mode_127", vorak_proto::CtrlMode::Value_descriptor(), 127, "Subscribe", "SUBSCRIBE"},
        EnumCase{"ctrl_mode_126", vorak_proto::CtrlMode::Value_descriptor(), 126, nullptr, nullptr},
        EnumCase{"report_rate_1001", vorak_proto::ReportRate::Value_descriptor(), 1001, nullptr, nullptr},
        EnumCase{"report_rate_16382", vorak_proto::ReportRate::Value_descriptor(), 16382, "UponEvent", "UPON_EVENT"},
        EnumCase{"led_mode_5", vorak_proto::LedMode::Value_descriptor(), 5, "Blink05hz", "LED_MODE_BLINK0_5HZ"},
        EnumCase{"platform_3", vorak_proto::MainPlatform::Value_descriptor(), 3, "Stm32f405F",
                 "MAIN_PLATFORM_STM32F405_F"},
        EnumCase{"emg_sr_127", vorak_proto::EmgSr::Value_descriptor(), 127, "EmgPowerDown", "EMG_POWER_DOWN"},
        EnumCase{"emg_sr_7", vorak_proto::EmgSr::Value_descriptor(), 7, nullptr, nullptr},
        EnumCase{"msg_cmd_5", uvo_proto::MsgCmd::Value_descriptor(), 5, nullptr, nullptr},
        EnumCase{"sampling_rate_0", uvo_proto::SamplingRate::Value_descriptor(), 0, "None", "SAMPLING_RATE_NONE"},
        EnumCase{"ppg_chip_0", uvo_proto::PpgChip::Value_descriptor(), 0, "PpgMax32664", "PPG_MAX32664"},
        EnumCase{"port_minus_one", uvo_proto::Port::Value_descriptor(), -1, nullptr, nullptr},
        EnumCase{"port_min", uvo_proto::Port::Value_descriptor(), std::numeric_limits<std::int32_t>::min(), nullptr,
                 nullptr}),
    case_name<EnumCase>);

TEST(EnumLookup, EveryEnumerationOfBothSchemasHasNamedRows) {
  // 26 kit and 33 hand enumerations, each row with both names.
  int count = 0;
  for (const pb::Descriptor* d : all_message_types()) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->enum_type() == nullptr) continue;
      for (const EnumRow& row : enum_info(d->field(i)->enum_type()).rows()) {
        EXPECT_FALSE(row.debug_name.empty());
        EXPECT_FALSE(row.json_name.empty());
      }
    }
  }
  for (const auto* file : {uvo_proto::SensorApp::descriptor()->file(), vorak_proto::UMtrToApp::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) count += file->message_type(i)->enum_type_count();
  }
  EXPECT_EQ(count, 26 + 33);
}

// ---- Float text -----------------------------------------------------------------------------

struct FloatCase {
  const char* name;
  float value;
  const char* debug;
  const char* json;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, Both) {
  const FloatCase& c = GetParam();
  std::string debug, json;
  append_float_debug(debug, c.value);
  append_float_json(json, c.value);
  EXPECT_EQ(debug, c.debug);
  EXPECT_EQ(json, c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Shortest, FloatText,
    ::testing::Values(FloatCase{"one", 1.0f, "1.0", "1.0"}, FloatCase{"zero", 0.0f, "0.0", "0.0"},
                      FloatCase{"negative_zero", -0.0f, "-0.0", "-0.0"},
                      FloatCase{"tenth", 0.1f, "0.1", "0.1"}, FloatCase{"third", 1.0f / 3, "0.33333334", "0.33333334"},
                      FloatCase{"negative", -2.5f, "-2.5", "-2.5"},
                      FloatCase{"debug_low_edge", 1e-4f, "0.0001", "0.0001"},
                      FloatCase{"small", 1.5e-5f, "1.5e-5", "0.000015"},
                      FloatCase{"json_low_edge", 1e-6f, "1e-6", "0.000001"},
                      FloatCase{"tiny", 1e-7f, "1e-7", "1e-7"},
                      FloatCase{"json_high_edge", 1e13f, "10000000000000.0", "1e13"},
                      FloatCase{"below_json_high", 1e12f, "1000000000000.0", "1000000000000.0"},
                      FloatCase{"debug_high_edge", 1e16f, "1e16", "1e16"},
                      FloatCase{"large", 1.5e30f, "1.5e30", "1.5e30"},
                      FloatCase{"max", std::numeric_limits<float>::max(), "3.4028235e38", "3.4028235e38"},
                      FloatCase{"denormal", std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45"},
                      FloatCase{"nan", std::numeric_limits<float>::quiet_NaN(), "NaN", "null"},
                      FloatCase{"inf", std::numeric_limits<float>::infinity(), "inf", "null"},
                      FloatCase{"minus_inf", -std::numeric_limits<float>::infinity(), "-inf", "null"}),
    case_name<FloatCase>);

// A short exponent written after a long one: the exponent must be read from this number's digits
// only, not from whatever the previous number left behind them.
TEST(FloatTextSequence, ExponentAfterALongerNumber) {
  std::string debug, json;
  for (float v : {1.2345678e-30f, 1e17f, 3.4028235e38f, 2e20f}) {
    debug += ' ';
    append_float_debug(debug, v);
    json += ' ';
    append_float_json(json, v);
  }
  EXPECT_EQ(debug, " 1.2345678e-30 1e17 3.4028235e38 2e20");
  EXPECT_EQ(json, " 1.2345678e-30 1e17 3.4028235e38 2e20");
}

TEST(Base64, Padding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"\x01", "AQ=="}, {"\x01\x02", "AQI="}, {"\x01\x02\x03", "AQID"}, {"\xff\xff\xfe", "///+"}};
  for (auto [in, out] : cases) {
    std::string s;
    append_base64(s, in);
    EXPECT_EQ(s, out);
  }
}

}  // namespace
}  // namespace qz::proto
