/*
 * Exercises the Vorak hand's Modbus client operations against a PtyResponder, which is opened as a
 * serial port through its path(). Each Operations case stores a firmware type, optionally seeds or
 * faults the responder, and runs one client call through outcome. The case then lists the request
 * frames the responder must see, the text of the result and the log lines. Fixture tests cover how
 * operations of one client queue on its executor, cancelling a queued operation, two ports working
 * in parallel, opening and closing handles through the module operations, and init_config.
 * HandConfig is process-wide, and its firmware-type gates refuse a call before any request goes
 * out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "support/hand_fixture.h"
#include "utils/version.h"

namespace qz::vorak {
namespace {

using namespace std::chrono_literals;
using modbus::CtxHandle;
using testing::Fault;
using testing::logs;
using testing::Op;
using testing::OpCase;
using testing::op_records;
using testing::outcome;
using testing::PtyResponder;
using testing::text_words;
using testing::Texts;
using Hand = testing::HandTest;

// One test per OpCase; the comparison itself lives in the shared HandOps::check.
class Operations : public testing::HandOps {};
TEST_P(Operations, FramesResultAndRecords) { check(); }

const auto V1 = VorakFirmwareType::V1Touch;
const auto V2 = VorakFirmwareType::V2Standard;
const auto Protobuf = VorakFirmwareType::RS485Protobuf;

// Each Op moves its handle into one client call for slave 1. outcome turns the result into the
// text the cases compare: the value, "ok", "error: ..." or "panic: ...".
const Op kDeviceInfo = [](CtxHandle h) { return outcome(client::get_device_info(std::move(h), 1)); };
const Op kSerialCfg = [](CtxHandle h) { return outcome(client::get_serialport_cfg(std::move(h), 1)); };
const Op kVoltage = [](CtxHandle h) { return outcome(client::get_voltage(std::move(h), 1)); };
// id is captured by value, so the returned Op can run after this call returns; set_sn does the
// same with its string.
Op set_slave_id(std::uint8_t id) {
  return [id](CtxHandle h) { return outcome(client::set_slave_id(std::move(h), 1, id)); };
}
Op set_sn(std::string sn) {
  return [sn](CtxHandle h) { return outcome(client::factory_set_device_sn(std::move(h), 1, sn)); };
}

// Frame of a function-16 write of `words` from 920, without its CRC.
std::string sn_frame(const std::vector<std::uint16_t>& words) {
  // Count and byte count come from the word count: 10 words give "01 10 03 98 00 0A 14". Across
  // the cases below, short serial numbers write 10 words and longer ones one word per two bytes:
  // 25 bytes give 13 words and 32 give 16, while 33 bytes are refused with no request.
  std::string s = fmt::format("01 10 03 98 00 {:02X} {:02X}", words.size(), 2 * words.size());
  // Each word is written high byte first: 0x5141 becomes "51 41".
  for (std::uint16_t w : words) s += fmt::format(" {:02X} {:02X}", w >> 8, w & 0xFF);
  return s;
}
// Expected requests use the same form as sn_frame. kSkuRead asks for the single holding register
// the cases seed at 901, and kSnRead and kFwRead ask for the ten input registers seeded at 3010
// and 3000.
const std::string kSkuRead = "01 03 03 85 00 01";
const std::string kSnRead = "01 04 0B C2 00 0A";
const std::string kFwRead = "01 04 0B B8 00 0A";
const std::string kReboot = "01 06 03 F1 00 01";
// After the three reads succeed, get_device_info logs the result as JSON at Debug.
const std::string kInfoJson =
    R"(DeviceInfo: {"sku_type":"SmallRight","serial_number":"SN12345","firmware_version":"V1.2.3"})";

// get_device_info reads SKU, serial number and firmware version in that order and stops at the
// first failure. An unknown SKU code sends only kSkuRead, and an empty SN skips kFwRead. An empty
// version is an error here, yet get_device_fw_version alone returns it empty. Only the low byte of
// the SKU word picks the type, so 0x0103 still gives SmallRight though 259 is logged. Gate
// refusals send and log nothing, and slave ids outside 1 to 247 are refused before any write.
INSTANTIATE_TEST_SUITE_P(
    Identity, Operations,
    ::testing::Values(
        OpCase{"device_info", V1, nullptr, kDeviceInfo, {kSkuRead, kSnRead, kFwRead},
               "DeviceInfo { sku_type: SmallRight, serial_number: SN12345, firmware_version: V1.2.3 }",
               {"Debug slave[1] get_device_info...", "Debug sku: 3", "Debug SN: SN12345", "Debug Firmware version: V1.2.3",
                "Debug " + kInfoJson}},
        OpCase{"device_info_sku_high_byte_ignored", V2, [](PtyResponder& h) { h.set_holding(901, {0x0103}); }, kDeviceInfo,
               {kSkuRead, kSnRead, kFwRead},
               "DeviceInfo { sku_type: SmallRight, serial_number: SN12345, firmware_version: V1.2.3 }",
               {"Debug slave[1] get_device_info...", "Debug sku: 259", "Debug SN: SN12345", "Debug Firmware version: V1.2.3",
                "Debug " + kInfoJson}},
        OpCase{"device_info_without_sn", V1, [](PtyResponder& h) { h.set_input(3010, std::vector<std::uint16_t>(10, 0)); },
               kDeviceInfo, {kSkuRead, kSnRead}, "error: Error getting device info: SN is empty",
               {"Debug slave[1] get_device_info...", "Debug sku: 3", "Debug SN: ",
                "Info Error getting device info: SN is empty"}},
        OpCase{"device_info_without_version", V1, [](PtyResponder& h) { h.set_input(3000, std::vector<std::uint16_t>(10, 0)); },
               kDeviceInfo, {kSkuRead, kSnRead, kFwRead}, "error: Error getting device info: Firmware version is empty",
               {"Debug slave[1] get_device_info...", "Debug sku: 3", "Debug SN: SN12345", "Debug Firmware version: ",
                "Info Error getting device info: Firmware version is empty"}},
        OpCase{"device_info_unknown_sku", V1, [](PtyResponder& h) { h.set_holding(901, {5}); }, kDeviceInfo, {kSkuRead},
               "error: Error getting device info: Invalid value for enum SkuType",
               {"Debug slave[1] get_device_info...", "Debug sku: 5",
                "Info Error getting device info: Invalid value for enum SkuType"}},
        OpCase{"device_info_on_protobuf_firmware", Protobuf, nullptr, kDeviceInfo, {},
               "panic: assertion failed: Self::is_modbus()", {}},
        OpCase{"device_sn", V1, [](PtyResponder& h) { h.set_input(3010, {0x5141, 0x3132, 0x3300, 0, 0, 0, 0, 0, 0, 0}); },
               [](CtxHandle h) { return outcome(client::get_device_sn(std::move(h), 1)); }, {kSnRead}, "QA123", {}},
        OpCase{"empty_fw_version_is_no_error", V2, [](PtyResponder& h) { h.set_input(3000, std::vector<std::uint16_t>(10, 0)); },
               [](CtxHandle h) { return outcome(client::get_device_fw_version(std::move(h), 1)); }, {kFwRead}, "", {}},
        OpCase{"sku_type", V1, [](PtyResponder& h) { h.set_holding(901, {0x0204}); },
               [](CtxHandle h) { return outcome(client::get_sku_type(std::move(h), 1)); }, {kSkuRead}, "SkuType.SmallLeft", {}},
        OpCase{"serialport_cfg", V1,
               [](PtyResponder& h) {
                 // Register 1001 holds the baud code, and 1 reads as Baud57600. The requests show
                 // it is read before 1000, and with the unknown code 9 the error comes only after
                 // both reads.
                 h.set_holding(1001, {1});
                 // Only the low byte of this word becomes the slave id: 0x0105 gives 5.
                 h.set_holding(1000, {0x0105});
               },
               kSerialCfg, {"01 03 03 E9 00 01", "01 03 03 E8 00 01"}, "SerialPortCfg { slave_id: 5, baudrate: Baud57600 }",
               {"Trace slave[1] get_serialport_cfg..."}},
        OpCase{"serialport_cfg_unknown_rate_after_both_reads", V1, [](PtyResponder& h) { h.set_holding(1001, {9}); },
               kSerialCfg, {"01 03 03 E9 00 01", "01 03 03 E8 00 01"},
               "error: Error getting serialport cfg: Invalid value for enum Baudrate",
               {"Trace slave[1] get_serialport_cfg...", "Info Error getting serialport cfg: Invalid value for enum Baudrate"}},
        OpCase{"serialport_baudrate", V2, [](PtyResponder& h) { h.set_holding(1001, {3}); },
               [](CtxHandle h) { return outcome(client::get_serialport_baudrate(std::move(h), 1)); }, {"01 03 03 E9 00 01"},
               "Baudrate.Baud460800", {}},
        OpCase{"voltage", VorakFirmwareType::V1Standard, nullptr, kVoltage, {"01 04 07 E8 00 01"}, "3712",
               {"Info get_voltage", "Info get_voltage: Ok(3712)"}},
        OpCase{"voltage_unanswered", V1,
               [](PtyResponder& h) {
                 // Three silent answers use up all three attempts, each of which repeats the same
                 // frame.
                 for (int i = 0; i < 3; ++i) h.push_fault({Fault::Kind::Silence});
               },
               kVoltage, {"01 04 07 E8 00 01", "01 04 07 E8 00 01", "01 04 07 E8 00 01"},
               "error: Error getting voltage level: read_input_registers(address: 2024, count: 1) failed after 3 attempts",
               {"Info get_voltage", "Info get_voltage: Err(read_input_registers(address: 2024, count: 1) failed after 3 attempts)",
                "Info Error getting voltage level: read_input_registers(address: 2024, count: 1) failed after 3 attempts"}},
        OpCase{"voltage_on_v2", V2, nullptr, kVoltage, {}, "panic: assertion failed: Self::is_modbus_v1()", {}},
        OpCase{"set_slave_id", V1, nullptr, set_slave_id(7), {"01 06 03 E8 00 07", kReboot}, "ok",
               {"Warn set_slave_id: 7", "Warn send reboot command"}},
        OpCase{"set_slave_id_highest", V2, [](PtyResponder& h) { h.push_fault({Fault::Kind::Exception}); }, set_slave_id(247),
               {"01 06 03 E8 00 F7", "01 06 03 E8 00 F7", kReboot}, "ok",
               {"Warn set_slave_id: 247", "Warn send reboot command"}},
        OpCase{"set_slave_id_zero", V1, nullptr, set_slave_id(0), {},
               "error: Error setting serialport device id: invalid slave id: 0",
               {"Info Error setting serialport device id: invalid slave id: 0"}},
        OpCase{"set_slave_id_248", V1, nullptr, set_slave_id(248), {},
               "error: Error setting serialport device id: invalid slave id: 248",
               {"Info Error setting serialport device id: invalid slave id: 248"}},
        OpCase{"set_serialport_baudrate", V1, nullptr,
               [](CtxHandle h) { return outcome(client::set_serialport_baudrate(std::move(h), 1, Baudrate::Baud460800)); },
               {"01 06 03 E9 00 03", kReboot}, "ok", {"Warn set_serialport_baudrate: Baud460800", "Warn send reboot command"}},
        OpCase{"set_serialport_baudrate_refused_sends_no_reboot", V1,
               [](PtyResponder& h) {
                 // Every attempt of the baudrate write meets an exception, so after three it fails
                 // and the reboot that follows a successful write never goes out. By contrast, a
                 // single exception in set_slave_id_highest costs one repeat and then succeeds.
                 for (int i = 0; i < 3; ++i) h.push_fault({Fault::Kind::Exception, 0ms, 3});
               },
               [](CtxHandle h) { return outcome(client::set_serialport_baudrate(std::move(h), 1, Baudrate::Baud19200)); },
               {"01 06 03 E9 00 02", "01 06 03 E9 00 02", "01 06 03 E9 00 02"},
               "error: Error setting serialport baudrate: write_single_register(address: 1001, value: 2) failed after 3 attempts",
               {"Warn set_serialport_baudrate: Baud19200",
                "Info Error setting serialport baudrate: write_single_register(address: 1001, value: 2) failed after 3 attempts"}},
        OpCase{"factory_sku_type", V1, nullptr,
               [](CtxHandle h) { return outcome(client::factory_set_sku_type(std::move(h), 1, SkuType::SmallLeft)); },
               {"01 06 03 85 00 04"}, "ok", {}},
        OpCase{"factory_sn", V2, nullptr, set_sn("ABC"), {sn_frame(text_words("ABC", 10))}, "ok", {}},
        OpCase{"factory_sn_empty", V1, nullptr, set_sn(""), {sn_frame(text_words("", 10))}, "ok", {}},
        OpCase{"factory_sn_25_bytes", V1, nullptr, set_sn(std::string(25, 'x')),
               {sn_frame(text_words(std::string(25, 'x'), 13))}, "ok", {}},
        OpCase{"factory_sn_32_bytes", V1, nullptr, set_sn(std::string(32, 'x')),
               {sn_frame(text_words(std::string(32, 'x'), 16))}, "ok", {}},
        OpCase{"factory_sn_33_bytes_refused", V1, nullptr, set_sn(std::string(33, 'x')), {},
               "error: Error setting sn: serial number of 33 bytes is longer than the 32 bytes the hand stores",
               {"Info Error setting sn: serial number of 33 bytes is longer than the 32 bytes the hand stores"}},
        OpCase{"factory_sn_utf8", V1, nullptr, set_sn("\xC3\xA9"), {sn_frame(text_words("\xC3\xA9", 10))}, "ok", {}},
        OpCase{"factory_sn_on_protobuf_firmware", Protobuf, nullptr, set_sn("ABC"), {},
               "panic: assertion failed: Self::is_modbus()", {}},
        OpCase{"reboot_answered_by_exception", V2, [](PtyResponder& h) { h.push_fault({Fault::Kind::Exception}); },
               [](CtxHandle h) { return outcome(client::reboot(std::move(h), 1)); }, {kReboot}, "ok",
               {"Warn send reboot command"}},
        OpCase{"reboot_on_protobuf_firmware", Protobuf, nullptr,
               [](CtxHandle h) { return outcome(client::reboot(std::move(h), 1)); }, {},
               "panic: assertion failed: Self::is_modbus()", {}}),
    testing::case_name);

// Each stored byte reads back as a Latin-1 character re-encoded in UTF-8: 0xC3 becomes C3 83 and
// 0xA9 becomes C2 A9.
TEST_F(Hand, SerialNumberWrittenAsUtf8ReadsBackAsLatin1) {
  EXPECT_EQ(run(outcome(client::factory_set_device_sn(handle_, 1, "\xC3\xA9"))), "ok");
  std::vector<std::uint16_t> stored;
  // The two-byte number fills ten holding registers from 920 with zero padding. Copying them to
  // input 3010 makes the read see exactly what was written.
  for (std::uint16_t a = 920; a < 930; ++a) stored.push_back(hand_.holding(a).value());
  hand_.set_input(3010, stored);
  EXPECT_EQ(run(outcome(client::get_device_sn(handle_, 1))), "\xC3\x83\xC2\xA9");
}

TEST_F(Hand, RefusedGateReleasesTheContext) {
  HandConfig::store(VorakFirmwareType::V2Standard);
  // The V2 gate refuses get_voltage with a panic. The next call on the same handle still gets
  // through, so the refusal left the context free.
  EXPECT_EQ(run(outcome(client::get_voltage(handle_, 1))), "panic: assertion failed: Self::is_modbus_v1()");
  EXPECT_EQ(run(outcome(client::get_device_sn(handle_, 1))), "SN12345");
}

// Operations started together on one client reach the line one after another, each with all its
// requests in a row.
TEST_F(Hand, OperationsOfOneClientNeverInterleave) {
  constexpr int kOps = 8;
  std::set<std::uint8_t> slaves;
  for (int s = 1; s <= kOps; ++s) slaves.insert(static_cast<std::uint8_t>(s));
  // Eight slaves answer, each with the responder's seeded identity.
  hand_.set_slaves(slaves);
  // A 1 ms delay per answer keeps each operation in flight while the others wait.
  hand_.set_processing(1ms);
  std::vector<std::future<std::optional<std::string>>> done;
  for (int s = 1; s <= kOps; ++s)
    done.push_back(asio::co_spawn(handle_->executor(),
                                  testing::optional_of(outcome(client::get_device_info(handle_, static_cast<std::uint8_t>(s)))),
                                  asio::use_future));
  for (auto& f : done) EXPECT_EQ(f.get().value().substr(0, 10), "DeviceInfo");
  const auto frames = hand_.requests();
  // Each get_device_info sends three requests, for 24 frames in all. Within every consecutive
  // triple, the first byte, the slave address, must match, and no slave may head two triples.
  ASSERT_EQ(frames.size(), 3u * kOps);
  std::set<std::uint8_t> seen;
  for (std::size_t i = 0; i < frames.size(); i += 3) {
    EXPECT_EQ(frames[i][0], frames[i + 1][0]);
    EXPECT_EQ(frames[i][0], frames[i + 2][0]);
    EXPECT_TRUE(seen.insert(frames[i][0]).second);
  }
}

TEST_F(Hand, OperationCancelledWhileQueuedSendsNothing) {
  hand_.set_slaves({1, 2, 3});
  // The first request is answered 200 ms late, so the first operation holds the client while the
  // next two queue behind it.
  hand_.push_fault({Fault::Kind::Late, 200ms});
  const auto strand = handle_->executor();
  auto first = asio::co_spawn(strand, testing::optional_of(outcome(client::get_device_sn(handle_, 1))), asio::use_future);
  // Waiting for the first request ensures the first operation already holds the client before the
  // others are spawned.
  ASSERT_TRUE(hand_.wait_requests(1));
  asio::cancellation_signal cancel;
  auto queued = asio::co_spawn(strand, testing::optional_of(outcome(client::get_device_sn(handle_, 2))),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto third = asio::co_spawn(strand, testing::optional_of(outcome(client::get_device_sn(handle_, 3))), asio::use_future);
  // Posted to the same strand so that emit runs there, after the work the spawns above queued.
  // Terminal cancellation makes the queued operation's future throw.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(queued.get(), asio::system_error);
  EXPECT_EQ(third.get().value(), "SN12345");
  first.get();  // it held the client while the others were queued
  // No frame went to slave 2: the cancelled operation never reached the line.
  for (const auto& f : hand_.requests()) EXPECT_NE(f[0], 2);
}

// Clients on two ports have two lines: a client waiting for its hand does not hold up another one.
TEST(TwoClients, OnTwoPortsRunInParallel) {
  Runtime rt{2};
  PtyResponder a, b;
  // Both responders hold serial number SN1 at input register 3010.
  for (PtyResponder* h : {&a, &b}) h->set_input(3010, text_words("SN1"));
  std::promise<void> b_asked;
  auto b_asked_f = b_asked.get_future().share();
  std::atomic<bool> overlapped{false};
  // B's request fulfils the promise that a's handler waits on before answering.
  b.on_request([&](const testing::Bytes&) { b_asked.set_value(); });
  // A answers only once B has been asked meanwhile (or gives up after 2 s).
  a.on_request([&](const testing::Bytes&) { overlapped = b_asked_f.wait_for(2s) == std::future_status::ready; });
  auto ha = modbus::make_ctx_handle(modbus::open_modbus_ctx(rt.executor(), a.path(), testing::kTestBaud, 1).value());
  auto hb = modbus::make_ctx_handle(modbus::open_modbus_ctx(rt.executor(), b.path(), testing::kTestBaud, 1).value());
  // Stored here because HandConfig is process-wide and this test has no fixture to set it; a
  // Protobuf type would refuse the call.
  HandConfig::store(VorakFirmwareType::V1Touch);
  auto fa = asio::co_spawn(ha->executor(), testing::optional_of(outcome(client::get_device_sn(ha, 1))), asio::use_future);
  // B's operation starts only after a's request is out, so a is already holding back its answer
  // when b's request must go out.
  ASSERT_TRUE(a.wait_requests(1));
  auto fb = asio::co_spawn(hb->executor(), testing::optional_of(outcome(client::get_device_sn(hb, 1))), asio::use_future);
  EXPECT_EQ(fb.get().value(), "SN1");
  fa.get();
  // True only if b was asked while a's answer was still held back, within the 2 s limit.
  EXPECT_TRUE(overlapped);
}

TEST_F(Hand, OpenAndCloseThroughTheModuleOperations) {
  // A missing path fails with the OS error text inside the client's message, and exactly one Error
  // record is logged.
  EXPECT_EQ(run([]() -> asio::awaitable<std::string> {
              auto r = co_await client::modbus_open("/dev/no-such-port", Baudrate::Baud460800, 1);
              co_return r ? "opened" : r.error().message;
            }()),
            "Failed to open Modbus context: No such file or directory");
  EXPECT_EQ(op_records(), Texts{"Error Failed to open Modbus: No such file or directory"});

  auto opened = testing::co_run(rt_.executor(), client::modbus_open(hand_.path(), Baudrate::Baud19200, 1));
  ASSERT_TRUE(opened);
  CtxHandle other = *opened;
  // Opening the fixture's port a second time gives a second handle on the same executor.
  EXPECT_EQ(other->executor(), handle_->executor());  // one port, one line
  EXPECT_EQ(run(outcome(client::get_device_sn(other, 1))), "SN12345");
  // Closing is repeatable: the second close also succeeds.
  EXPECT_TRUE(testing::co_run(other->executor(), client::modbus_close(other)));
  EXPECT_TRUE(testing::co_run(other->executor(), client::modbus_close(other)));
  // After the close the call fails with the closed-port error and sends nothing. The one request
  // counted below is the read made before the close.
  EXPECT_EQ(run(outcome(client::get_device_sn(other, 1))),
            "error: Error getting device sn: serial port " + hand_.path() + " is closed");
  EXPECT_EQ(hand_.requests().size(), 1u);  // nothing went out after the close
  // The port itself stays open for the other client on it.
  EXPECT_EQ(run(outcome(client::get_device_sn(handle_, 1))), "SN12345");
}

TEST_F(Hand, ConstructorOpenFailureText) {
  // open_client reports the same text as modbus_open for a missing port.
  auto r = client::open_client("/dev/no-such-port", 115200, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to open Modbus context: No such file or directory");
}

TEST(InitConfig, StoresTheTypeAndReportsIt) {
  logs().clear();
  // init_config stores the type and logs the SDK version and then the type, both at Info.
  init_config(VorakFirmwareType::V2Standard);
  EXPECT_EQ(HandConfig::read().fw_type, VorakFirmwareType::V2Standard);
  Texts infos;
  for (const auto& r : logs().take())
    if (r.level == log::Level::Info) infos.push_back(r.message);
  EXPECT_EQ(infos, (Texts{"qz_device_sdk version: " QZ_VERSION, "VorakSDK initialized, fw_type: V2Standard"}));
  // V1Touch is stored again, the type a fresh process starts with, so later tests see that
  // default.
  HandConfig::store(VorakFirmwareType::V1Touch);
}

}  // namespace
}  // namespace qz::vorak
