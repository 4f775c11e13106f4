/*
 * Runs client touch, action-sequence and factory calls against a responder through the HandOps
 * fixture, one OpCase per call. Each case gives the firmware type, what the responder holds or how
 * it fails, the call, the request frames it must send, its result text and the log lines it
 * leaves. The helpers spell frames as hex bytes of slave 1, function code, address and data, so
 * each case reads as the Modbus exchange it expects. Where a firmware type lacks a feature, the
 * case expects no request at all. The result is then a warning with an empty or ok result, or a
 * failed assertion shown as a panic.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/hand_fixture.h"
#include "vorak/action_sequence.h"

namespace qz::vorak {
namespace {

using namespace std::chrono_literals;
using modbus::CtxHandle;
using testing::Fault;
using testing::Op;
using testing::Setup;
using testing::OpCase;
using testing::outcome;
using testing::PtyResponder;
using testing::Texts;
using Words = std::vector<std::uint16_t>;

// An empty subclass gives the cases below their own suite name; the inherited check() runs each
// one.
class TouchGestureFactory : public testing::HandOps {};
TEST_P(TouchGestureFactory, FramesResultAndRecords) { check(); }

// Short names for the firmware types the cases choose from.
const auto Touch = VorakFirmwareType::V1Touch;
const auto V1 = VorakFirmwareType::V1Standard;
const auto V2 = VorakFirmwareType::V2Standard;
const auto Protobuf = VorakFirmwareType::RS485Protobuf;

std::string hex(const Words& words) {
  std::string s;
  // Each word becomes two bytes, high byte first, each preceded by a space; for example 4300 gives
  // " 10 CC".
  for (std::uint16_t w : words) s += fmt::format(" {:02X} {:02X}", w >> 8, w & 0xFF);
  return s;
}
// Read request: slave 1, then the function (3 for holding, 4 for input registers), then address
// and count as words.
std::string read(int function, std::uint16_t address, std::uint16_t count) {
  return fmt::format("01 {:02X}", function) + hex({address, count});
}
// Function 06 writes one register with its value.
std::string write(std::uint16_t address, std::uint16_t value) { return "01 06" + hex({address, value}); }
// Function 0x10 sends address, register count, a one-byte byte count (twice the register count),
// then the data; five words give " 00 05 0A" after the address.
std::string write_many(std::uint16_t address, const Words& words) {
  return fmt::format("01 10{} {:02X}", hex({address, static_cast<std::uint16_t>(words.size())}), 2 * words.size()) +
         hex(words);
}
// Action commands go to register 1098, with the command in the high byte and the sequence slot in
// the low byte. command(6, 10) is 0x060A, which the run case's log shows as Run on CustomGesture1.
std::string command(int cmd, int slot) { return write(1098, static_cast<std::uint16_t>(cmd << 8 | slot)); }
std::string zeros(std::size_t n) { return testing::show(std::vector<int>(n, 0)); }

template <class F>
Op op(F f) {
  // Captures f by value; outcome turns whatever the call returns into the text a case compares.
  return [f](CtxHandle h) { return outcome(f(std::move(h))); };
}
Setup holding(std::uint16_t address, Words words) {
  return [=](PtyResponder& h) { h.set_holding(address, words); };
}
// Each request answered in turn: `ok` of them as usual, then the faults.
Setup faults_after(int ok, std::vector<Fault> faults) {
  return [=](PtyResponder& h) {
    // A Late fault with no delay lets a request be answered as usual, so each one uses up one
    // place in the fault queue.
    for (int i = 0; i < ok; ++i) h.push_fault({Fault::Kind::Late, 0ms});
    for (const Fault& f : faults) h.push_fault(f);
  };
}
// Three silences are enough for the three attempts of a single-register write, while a window read
// or write uses up only the first.
const std::vector<Fault> kSilent(3, Fault{Fault::Kind::Silence});

// A 20-word action row: index 7 from the low byte of 0x0107, duration 500 and positions 1 to 6.
// Its speeds and strengths hold 0xFFFF, 0x8000 and 0xFFFE, which read as -1, -32768 and -2, as
// kItem spells out.
const Words kRow = {0x0107, 500, 1, 2, 3, 4, 5, 6, 0xFFFF, 0, 0, 0, 0, 0x8000, 7, 0, 0, 0, 0, 0xFFFE};
const std::string kItem = "(7 500 [1, 2, 3, 4, 5, 6] [-1, 0, 0, 0, 0, -32768] [7, 0, 0, 0, 0, -2])";
// Two rows with only their first three words set and the rest zero.
const std::vector<ActionRow> kRows = {{1, 2, 3}, {4, 5, 6}};
Words words(const ActionRow& r) { return {r.begin(), r.end()}; }
// The first row's write as it appears in the upload error text.
const std::string kFirstRowWrite = "write_multiple_registers(address: 1100, data: " + testing::show(words(kRows[0])) + ")";

// The set channels decoded from raw_block: 0x12 over 0x5678 is 1201784, all bits give 16777215,
// and 0x02 over 1 is 131073.
std::string raw_text() {
  return "thumb=[1201784, 16777215, 0, 0, 0, 0, 0] index=[131073, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] middle=" + zeros(11) +
         " ring=" + zeros(11) + " pinky=" + zeros(7);
}
Words raw_block() {
  Words w(94, 0);
  // w[15] = 0xFF02 contributes only 0x02 as the high part, so index[0] is still 0x020001 with the
  // high byte set.
  w[0] = 0x5678, w[1] = 0xAB12, w[2] = 0xFFFF, w[3] = 0xFFFF, w[14] = 1, w[15] = 0xFF02;
  return w;
}

// Case fields, in order: name, firmware, setup (nullptr for none), call, request frames, result
// text and log lines. Setup with bits 5 = 0b00101 writes {1, 0, 1, 0, 0} to 4110 in one request,
// flag i at 4110 + i. Reset instead writes flag by flag: with bits 3, the answered write to 4100
// is followed by three unanswered tries at 4101. Calibrate with 31 sets all five flags at 4105 at
// once, and enabled reads the five flags back as 31.
INSTANTIATE_TEST_SUITE_P(
    Hand, TouchGestureFactory,
    ::testing::Values(
        OpCase{"raw_data", Touch, [](PtyResponder& h) { h.set_input(4300, raw_block()); },
               op([](CtxHandle h) { return client::get_touch_sensor_raw_data(std::move(h), 1); }), {read(4, 4300, 94)},
               raw_text(), {}},
        OpCase{"raw_data_fallback", V2, nullptr,
               op([](CtxHandle h) { return client::get_touch_sensor_raw_data(std::move(h), 1); }), {},
               "thumb=[] index=[] middle=[] ring=[] pinky=[]",
               {"Warn vorak_get_touch_sensor_raw_data: deprecated for current firmware, return empty"}},
        OpCase{"status_of_a_zero_block", Touch, [](PtyResponder& h) { h.set_input(4000, Words(69, 0)); },
               op([](CtxHandle h) { return client::get_touch_sensor_status(std::move(h), 1); }), {read(4, 4000, 69)},
               "[" + zeros(13) + ", " + zeros(13) + ", " + zeros(13) + ", " + zeros(13) + ", " + zeros(13) + "]", {}},
        OpCase{"status_fallback", Protobuf, nullptr,
               op([](CtxHandle h) { return client::get_touch_sensor_status(std::move(h), 1); }), {}, "[]",
               {"Warn get_touch_sensor_status: deprecated for current firmware, return empty"}},
        OpCase{"setup", Touch, holding(4110, Words(5, 0)),
               op([](CtxHandle h) { return client::touch_sensor_setup(std::move(h), 1, 5); }),
               {write_many(4110, {1, 0, 1, 0, 0})}, "ok",
               {"Debug send touch_sensor_setup command, bits: 5", "Info touch_sensor_setup values: [1, 0, 1, 0, 0]"}},
        OpCase{"reset_stops_at_the_failed_flag", Touch, faults_after(1, kSilent),
               op([](CtxHandle h) { return client::touch_sensor_reset(std::move(h), 1, 3); }),
               {write(4100, 1), write(4101, 1), write(4101, 1), write(4101, 1)},
               "error: Error resetting touch sensor: write_single_register(address: 4101, value: 1) failed after 3 "
               "attempts",
               {"Debug send touch sensor reset command, bits: 3",
                "Info Error resetting touch sensor: write_single_register(address: 4101, value: 1) failed after 3 "
                "attempts"}},
        OpCase{"calibrate_all_in_one_write", Touch, holding(4105, Words(5, 0)),
               op([](CtxHandle h) { return client::touch_sensor_calibrate(std::move(h), 1, 31); }),
               {write_many(4105, Words(5, 1))}, "ok", {"Debug send touch sensor calibrate command, bits: 31"}},
        OpCase{"calibrate_fallback", V1, nullptr,
               op([](CtxHandle h) { return client::touch_sensor_calibrate(std::move(h), 1, 31); }), {}, "ok",
               {"Warn touch_sensor_calibrate: deprecated for current firmware"}},
        OpCase{"enabled_all", Touch, holding(4110, Words(5, 1)),
               op([](CtxHandle h) { return client::get_touch_sensor_enabled(std::move(h), 1); }), {read(3, 4110, 5)},
               "31", {"Debug get_touch_sensor_enabled: [1, 1, 1, 1, 1]"}},
        OpCase{"enabled_on_protobuf", Protobuf, nullptr,
               op([](CtxHandle h) { return client::get_touch_sensor_enabled(std::move(h), 1); }), {},
               "panic: assertion failed: Self::is_modbus()", {}},
        OpCase{"fw_versions", Touch,
               [](PtyResponder& h) {
                 Words w;
                 // The last version holds a quote: the result prints it as it is, while the debug
                 // log shows it quoted and escaped.
                 for (const char* t : {"T0", "T1", "T2", "T3", "T\"4"}) {
                   auto tw = testing::text_words(t);
                   w.insert(w.end(), tw.begin(), tw.end());
                 }
                 // All five versions at 4200 come back from one 50-register input read.
                 h.set_input(4200, w);
               },
               op([](CtxHandle h) { return client::get_touch_sensor_fw_versions(std::move(h), 1); }),
               {read(4, 4200, 50)}, "[T0, T1, T2, T3, T\"4]",
               {R"(Debug get_touch_sensor_fw_versions: Ok(["T0", "T1", "T2", "T3", "T\"4"]))"}},
        OpCase{"run", V2, holding(1098, {0}),
               op([](CtxHandle h) { return client::run_action_sequence(std::move(h), 1, ActionSequenceId::CustomGesture1); }),
               {command(6, 10)}, "ok",
               {"Info run_action_sequence: CustomGesture1", "Debug Slave[1], set_action_cmd: Run, CustomGesture1"}},
        OpCase{"read_count_from_the_low_byte", V1,
               [](PtyResponder& h) {
                 // Register 1099 holds 0x0103, and only its low byte, 3, is the row count. So
                 // ReadStart (3) on slot 2 is followed by the count read, three 20-word reads of
                 // 1100, and ReadFinish (4).
                 h.set_holding(1098, {0, 0x0103});
                 // Every row read returns the same kRow, hence three equal items.
                 h.set_holding(1100, kRow);
               },
               op([](CtxHandle h) {
                 return client::get_action_sequence(std::move(h), 1, ActionSequenceId::DefaultGestureFist);
               }),
               {command(3, 2), read(3, 1099, 1), read(3, 1100, 20), read(3, 1100, 20), read(3, 1100, 20),
                command(4, 2)},
               "ActionSequenceId.DefaultGestureFist [" + kItem + ", " + kItem + ", " + kItem + "]",
               {"Debug Slave[1], set_action_cmd: ReadStart, DefaultGestureFist",
                "Debug Slave[1], set_action_cmd: ReadFinish, DefaultGestureFist"}},
        // A window read moves the exchange on by a row: the one that fails is not repeated.
        OpCase{"read_stops_at_the_failed_row", Touch,
               [](PtyResponder& h) {
                 // The count is 2, but only three requests are answered: ReadStart, the count read
                 // and the first row.
                 h.set_holding(1098, {0, 2});
                 h.set_holding(1100, kRow);
                 // The second row read meets a silence and is not retried, no ReadFinish is sent,
                 // and the error says timeout.
                 faults_after(3, kSilent)(h);
               },
               op([](CtxHandle h) {
                 return client::get_action_sequence(std::move(h), 1, ActionSequenceId::DefaultGestureFist);
               }),
               {command(3, 2), read(3, 1099, 1), read(3, 1100, 20), read(3, 1100, 20)},
               "error: Error getting action sequence item: read_holding_registers(address: 1100, count: 20) timeout",
               {"Debug Slave[1], set_action_cmd: ReadStart, DefaultGestureFist",
                "Info Error getting action sequence item: read_holding_registers(address: 1100, count: 20) timeout"}},
        // So does a window write: the row that got no answer is not sent again.
        OpCase{"upload_stops_at_the_unanswered_row", Touch,
               [](PtyResponder& h) {
                 // 22 registers from 1098 cover the command, the count at 1099 and a 20-word row
                 // at 1100.
                 h.set_holding(1098, Words(22, 0));
                 // SetStart (1) on slot 15 and the count write are answered. The first row's write
                 // gets no answer and is sent once, and neither the second row nor SetFinish
                 // follows.
                 faults_after(2, kSilent)(h);
               },
               op([](CtxHandle h) {
                 return client::transfer_action_sequence(std::move(h), 1, ActionSequenceId::CustomGesture6, kRows);
               }),
               {command(1, 15), write(1099, 2), write_many(1100, words(kRows[0]))},
               "error: Error transferring action sequence: " + kFirstRowWrite + " timeout",
               {"Debug Slave[1], set_action_cmd: SetStart, CustomGesture6",
                "Info transfer_action_sequence len: 2, CustomGesture6",
                "Info Error transferring action sequence: " + kFirstRowWrite + " timeout"}},
        OpCase{"transfer_without_a_gate", Protobuf, holding(1098, Words(22, 0)),
               op([](CtxHandle h) {
                 // On Protobuf firmware the same upload runs to the end with every request
                 // answered: SetStart, count 2, both rows, then SetFinish (2).
                 return client::transfer_action_sequence(std::move(h), 1, ActionSequenceId::CustomGesture6, kRows);
               }),
               {command(1, 15), write(1099, 2), write_many(1100, words(kRows[0])), write_many(1100, words(kRows[1])),
                command(2, 15)},
               "ok",
               {"Debug Slave[1], set_action_cmd: SetStart, CustomGesture6",
                "Info transfer_action_sequence len: 2, CustomGesture6",
                "Debug Slave[1], set_action_cmd: SetFinish, CustomGesture6"}},
        OpCase{"key", V2, holding(910, Words(10, 0)),
               op([](CtxHandle h) { return client::factory_set_key(std::move(h), 1, "ABC"); }),
               {write_many(910, {0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0})}, "ok", {}},
        OpCase{"key_of_24_bytes_refused", V1, nullptr,
               op([](CtxHandle h) { return client::factory_set_key(std::move(h), 1, std::string(24, 'k')); }), {},
               "error: Error setting key: factory key of 24 bytes is longer than the 20 bytes the hand stores",
               {"Info Error setting key: factory key of 24 bytes is longer than the 20 bytes the hand stores"}},
        OpCase{"stall_currents_normal", Touch, holding(966, Words(6, 0)),
               op([](CtxHandle h) {
                 // The key case before this one writes "ABC" to 910 as two bytes a word, high byte
                 // first, zero-padded to ten words. Here the Normal level's six stall currents go
                 // to 966 in one write. The 24-byte key and the seven PWMs, for a level that holds
                 // six, are refused before any request is sent.
                 return client::factory_set_stall_currents(std::move(h), 1, ForceLevel::Normal, {1, 2, 3, 4, 5, 6});
               }),
               {write_many(966, {1, 2, 3, 4, 5, 6})}, "ok", {}},
        OpCase{"seven_pwms_refused", Touch, nullptr,
               op([](CtxHandle h) { return client::factory_set_finger_pwms(std::move(h), 1, ForceLevel::Full, Words(7, 1)); }),
               {}, "error: Error setting finger pwms: 7 pwm values given, a force level holds 6",
               {"Info Error setting finger pwms: 7 pwm values given, a force level holds 6"}},
        OpCase{"pwms_full", V1, holding(954, {9, 8, 7, 6, 5, 4}),
               op([](CtxHandle h) { return client::factory_get_finger_pwms(std::move(h), 1, ForceLevel::Full); }),
               {read(3, 954, 6)}, "[9, 8, 7, 6, 5, 4]", {}},
        OpCase{"pwms_on_v2", V2, nullptr,
               op([](CtxHandle h) { return client::factory_get_finger_pwms(std::move(h), 1, ForceLevel::Full); }), {},
               "panic: assertion failed: Self::is_modbus_v1()", {}}),
    testing::case_name);

}  // namespace
}  // namespace qz::vorak
