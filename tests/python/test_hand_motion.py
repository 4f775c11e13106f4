"""Driving the hand through PyModbusClient against the simulated hand: every finger-motion, status,
limit, force, turbo, LED, button and calibration method on each firmware type, as one table of
(firmware, call, hand setup) -> (frames on the wire, log records, result or failure); then the
arguments refused at the call, and fingers that move in the simulator."""

import asyncio
import logging
from dataclasses import dataclass

import pytest

from qz_device_sdk import vorak
from hand_fixtures import BAUD, firmware, frames  # noqa: F401  (fixtures)
from tests.sim import Fault, SimHand, V1Hand, V1TouchHand, V2Hand

F, FL, M = vorak.FingerId, vorak.ForceLevel, vorak.FingerUnitMode
MS, LC, LM = vorak.MotorState, vorak.LedColor, vorak.LedMode
API = "qz_device_sdk.vorak.api"
CLIENT = "qz_device_sdk.python.vorak.modbus_client"
# Trace records stay out: this process let the module's targets through from DEBUG on.
LEVELS = {10: "DEBUG", 20: "INFO", 30: "WARN", 40: "ERROR"}
MODELS = {"RS485Protobuf": V1Hand, "V1Standard": V1Hand, "V1Touch": V1TouchHand, "V2Standard": V2Hand}
ON_V2 = ("turbo and calibration are not available on V2Standard firmware: its registers 1030 to 1034 hold "
         "finger commands; nothing sent")


# -- frames as the hand receives them (slave 1, without CRC) --

def read(function, address, count=1):
    return f"01 {function:02x} {address >> 8:02x} {address & 0xFF:02x} 00 {count:02x}"


def w06(address, value):
    value &= 0xFFFF
    return f"01 06 {address >> 8:02x} {address & 0xFF:02x} {value >> 8:02x} {value & 0xFF:02x}"


def w16(address, words):
    data = " ".join(f"{(w & 0xFFFF) >> 8:02x} {w & 0xFF:02x}" for w in words)
    return f"01 10 {address >> 8:02x} {address & 0xFF:02x} 00 {len(words):02x} {2 * len(words):02x} {data}"


# -- log records of the operation layer --

def D(text): return ("DEBUG", text)
def I(text): return ("INFO", text)
def W(text): return ("WARN", text)


@dataclass
class Fails:
    """The frame's failure: an Info record and the exception, both with the method's phrase."""
    exc: type
    message: str


@dataclass
class Panics:
    """A broken invariant (gate, list length): no failure record."""
    message: str


def regs(kind, first, *values):
    """Hand setup: the words from `first` in 'holding' or 'input', the status block frozen."""
    def apply(hand):
        hand.moving = False
        getattr(hand, kind).update({first + i: v for i, v in enumerate(values)})
    return apply


def case(fw, call, wire, logs, outcome, setup=None, id=None):
    return pytest.param(fw, call, setup, wire, logs, outcome, id=id)


V1, V1T, V2, PB = "V1Standard", "V1Touch", "V2Standard", "RS485Protobuf"
NOT_MODBUS = Panics("assertion failed: Self::is_modbus()")
NOT_V1 = Panics("assertion failed: Self::is_modbus_v1()")
NOT_V2 = Panics("assertion failed: Self::is_modbus_v2()")
SIX = [1, 2, 3, 4, 5, 6]
STATUS = [356, 0, 1, 2, 3, 100, 0xFFF6, 0x0080, 0, 0, 0, 5, 0x00C8, 0xFFFF, 0, 0, 0, 7, 0, 1, 2, 3, 7, 0x0102]


def status_is(positions, speeds, currents, states):
    return lambda r: (r.positions, r.speeds, r.currents, r.states) == (bytes(positions), speeds, currents, states)


CASES = [
    # finger motion commands
    case(V1, lambda c: c.set_finger_speed(1, F.Thumb, 500), [w06(1016, 500)],
         [D("set_finger_speed, finger: Thumb, speed: 500")], (), id="speed_v1_thumb"),
    case(V1T, lambda c: c.set_finger_speed(1, F.Pinky, -1), [w06(1021, 0xFFFF)],
         [D("set_finger_speed, finger: Pinky, speed: -1")], (), id="speed_v1_pinky_negative"),
    case(V2, lambda c: c.set_finger_speed(1, F.Index, -100), [w16(1058, [2, 0xFF9C])],
         [D("set_finger_speed, finger: Index, speed: -100")], (), id="speed_v2_block"),
    case(PB, lambda c: c.set_finger_speed(1, F.Index, 1), [], [], NOT_MODBUS, id="speed_protobuf"),
    case(V1, lambda c: c.set_finger_speeds(1, [100, -50, 0]), [w16(1016, [100, -50, 0])],
         [D("set_finger_speeds: [100, -50, 0]")], (), id="speeds_v1_three"),
    case(V2, lambda c: c.set_finger_speeds(1, (9,) * 6), [w16(1034, [9] * 6)],
         [D("set_finger_speeds: [9, 9, 9, 9, 9, 9]")], (), id="speeds_v2"),
    case(V1, lambda c: c.set_finger_speeds(1, [1] * 7), [], [],
         Fails(RuntimeError, "Error setting finger speeds: 7 finger values given, the hand takes 1 to 6"),
         id="speeds_seven_refused"),
    case(V2, lambda c: c.set_finger_speeds(1, []), [], [],
         Fails(RuntimeError, "Error setting finger speeds: 0 finger values given, the hand takes 1 to 6"),
         id="speeds_empty_refused"),
    case(V2, lambda c: c.set_finger_position_with_speed(1, F.Middle, 600, 300), [w16(1055, [3, 600, 300])],
         [D("set_finger_position, finger: Middle, position: 600, speed: 300")], (), id="position_with_speed"),
    case(V1, lambda c: c.set_finger_position_with_speed(1, F.Middle, 600, 300), [], [], NOT_V2,
         id="position_with_speed_v1"),
    case(V2, lambda c: c.set_finger_current(1, F.Ring, -5), [w16(1060, [4, -5])],
         [D("set_finger_current: Ring, current: -5")], (), id="current"),
    case(V1T, lambda c: c.set_finger_current(1, F.Ring, -5), [], [], NOT_V2, id="current_v1"),
    case(V2, lambda c: c.set_finger_currents(1, [0, 0, 0, 0, 0, -1]), [w16(1040, [0, 0, 0, 0, 0, 0xFFFF])],
         [D("set_finger_currents: [0, 0, 0, 0, 0, -1]")], (), id="currents"),
    case(V1T, lambda c: c.set_finger_currents(1, [0] * 6), [], [], NOT_V2, id="currents_v1"),
    case(V2, lambda c: c.set_finger_pwm(1, F.Ring, -500), [w16(1062, [4, 65036])],
         [D("set_finger_pwm: Ring, pwm: -500")], (), id="pwm"),
    case(V2, lambda c: c.set_finger_pwm(1, F.Thumb, 0), [w16(1062, [0, 0])],
         [D("set_finger_pwm: Thumb, pwm: 0")], (), id="pwm_thumb"),
    case(V1, lambda c: c.set_finger_pwm(1, F.Ring, 1), [], [], NOT_V2, id="pwm_v1"),
    case(V2, lambda c: c.set_finger_pwms(1, [-100, 0, 100, 200, 300, 400]),
         [w16(1046, [65436, 0, 100, 200, 300, 400])], [D("set_finger_pwms: [-100, 0, 100, 200, 300, 400]")], (),
         id="pwms"),
    case(V2, lambda c: c.set_finger_pwms(1, [7, 8]), [w16(1046, [7, 8])], [D("set_finger_pwms: [7, 8]")], (),
         id="pwms_two"),
    case(V1, lambda c: c.set_finger_pwms(1, [0] * 6), [], [], NOT_V2, id="pwms_v1"),
    # positions
    case(V1, lambda c: c.set_finger_position(1, F.Thumb, 0), [w06(1010, 0)],
         [D("set_finger_position, finger: Thumb, position: 0")], (), id="position_v1_thumb"),
    case(V1T, lambda c: c.set_finger_position(1, F.Pinky, 65535), [w06(1015, 65535)],
         [D("set_finger_position, finger: Pinky, position: 65535")], (), id="position_v1_pinky"),
    case(V2, lambda c: c.set_finger_position(1, F.Index, 500), [w16(1052, [2, 500, 1000])],
         [D("set_finger_position, finger: Index, position: 500"),
          D("set_finger_position, finger: Index, position: 500, milliseconds: 1000ms")], (), id="position_v2"),
    case(PB, lambda c: c.set_finger_position(1, F.Index, 5), [], [], NOT_MODBUS, id="position_protobuf"),
    case(V2, lambda c: c.set_finger_position_with_millis(1, F.Middle, 800, 0), [w16(1052, [3, 800, 0])],
         [D("set_finger_position, finger: Middle, position: 800, milliseconds: 0ms")], (), id="with_millis"),
    case(V2, lambda c: c.set_finger_position_with_millis(1, F.Ring, 0, 65535), [w16(1052, [4, 0, 65535])],
         [D("set_finger_position, finger: Ring, position: 0, milliseconds: 65535ms")], (), id="with_millis_max"),
    case(V1T, lambda c: c.set_finger_position_with_millis(1, F.Middle, 800, 0), [], [], NOT_V2,
         id="with_millis_v1"),
    case(PB, lambda c: c.set_finger_position_with_millis(1, F.Middle, 800, 0), [], [], NOT_V2,
         id="with_millis_protobuf"),
    case(V2, lambda c: c.set_finger_positions(1, [10, 20, 30, 40, 50, 60]), [w16(1070, [5130, 10270, 15410])],
         [I("set_finger_positions, reg_values: [5130, 10270, 15410]")], (), id="positions_v2_percent"),
    case(V2, lambda c: c.set_finger_positions(1, [100] * 6), [w16(1070, [25700] * 3)],
         [I("set_finger_positions, reg_values: [25700, 25700, 25700]")], (), id="positions_v2_hundred"),
    case(V2, lambda c: c.set_finger_positions(1, [255, 0, 0, 0, 0, 0]), [w16(1070, [255, 0, 0])],
         [I("set_finger_positions, reg_values: [255, 0, 0]")], (), id="positions_v2_byte_max"),
    case(V2, lambda c: c.set_finger_positions(1, [300, 0, 0, 0, 0, 0]), [], [],
         Fails(OverflowError, "Error setting finger positions: position 300 of Thumb does not fit its byte (0 to 255)"),
         id="positions_v2_low_byte_overflow"),
    case(V2, lambda c: c.set_finger_positions(1, [7, 256, 0, 0, 0, 0]), [], [],
         Fails(OverflowError,
               "Error setting finger positions: position 256 of ThumbAux does not fit its byte (0 to 255)"),
         id="positions_v2_high_byte_overflow"),
    case(V2, lambda c: c.set_finger_positions(1, [1] * 5), [], [], Panics("invalid positions length"),
         id="positions_v2_five"),
    case(V1, lambda c: c.set_finger_positions(1, [0] * 6), [w16(1010, [0] * 6)],
         [D("set_finger_positions: [0, 0, 0, 0, 0, 0]")], (), id="positions_v1"),
    case(V1T, lambda c: c.set_finger_positions(1, [1, 2, 3]), [w16(1010, [1, 2, 3])],
         [D("set_finger_positions: [1, 2, 3]")], (), id="positions_v1_three"),
    case(V1, lambda c: c.set_finger_positions(1, [0] * 7), [], [],
         Fails(RuntimeError, "Error setting finger positions: 7 finger values given, the hand takes 1 to 6"),
         id="positions_v1_seven_refused"),
    case(PB, lambda c: c.set_finger_positions(1, [0] * 6), [], [], NOT_MODBUS, id="positions_protobuf"),
    case(V2, lambda c: c.set_finger_positions_and_durations(1, SIX, [100, 200, 300, 400, 500, 600]),
         [w16(1010, [1, 100, 2, 200, 3, 300, 4, 400, 5, 500, 6, 600])],
         [D("set_finger_positions: [1, 2, 3, 4, 5, 6], durations: [100, 200, 300, 400, 500, 600]")], (),
         id="positions_and_durations"),
    case(V2, lambda c: c.set_finger_positions_and_durations(1, [], []), [],
         [D("set_finger_positions: [], durations: []")], Panics("invalid positions length"),
         id="positions_and_durations_empty"),
    case(V1, lambda c: c.set_finger_positions_and_durations(1, SIX, SIX), [], [], NOT_V2,
         id="positions_and_durations_v1"),
    case(V2, lambda c: c.set_finger_positions_and_speeds(1, SIX, [100, 200, 300, 400, 500, 600]),
         [w16(1022, [1, 100, 2, 200, 3, 300, 4, 400, 5, 500, 6, 600])],
         [D("set_finger_positions: [1, 2, 3, 4, 5, 6], speeds: [100, 200, 300, 400, 500, 600]")], (),
         id="positions_and_speeds"),
    case(V2, lambda c: c.set_finger_positions_and_speeds(1, [1] * 7, [2] * 7), [],
         [D("set_finger_positions: [1, 1, 1, 1, 1, 1, 1], speeds: [2, 2, 2, 2, 2, 2, 2]")],
         Panics("invalid positions length"), id="positions_and_speeds_seven"),
    case(V1T, lambda c: c.set_finger_positions_and_speeds(1, SIX, SIX), [], [], NOT_V2,
         id="positions_and_speeds_v1"),
    # status readings: the same registers on both generations
    case(V1, lambda c: c.get_finger_positions(1), [read(4, 2000, 6)], [], [356, 0, 1, 2, 3, 100],
         regs("input", 2000, 356, 0, 1, 2, 3, 100), id="positions_read_v1"),
    case(V2, lambda c: c.get_finger_positions(1), [read(4, 2000, 6)], [], [65535, 0, 0, 0, 0, 9],
         regs("input", 2000, 65535, 0, 0, 0, 0, 9), id="positions_read_v2"),
    case(V1T, lambda c: c.get_finger_speeds(1), [read(4, 2006, 6)], [], [0, 1, -1, -32768, 32767, 100],
         regs("input", 2006, 0, 1, 65535, 32768, 32767, 100), id="speeds_read_v1"),
    case(V2, lambda c: c.get_finger_speeds(1), [read(4, 2006, 6)], [], [-2, 0, 0, 0, 0, 0],
         regs("input", 2006, 0xFFFE, 0, 0, 0, 0, 0), id="speeds_read_v2"),
    case(V1, lambda c: c.get_finger_currents(1), [read(4, 2012, 6)], [], [-1, 32767, 0, 0, 0, 200],
         regs("input", 2012, 0xFFFF, 0x7FFF, 0, 0, 0, 200), id="currents_read"),
    case(V2, lambda c: c.get_motor_state(1), [read(4, 2018, 6)], [], [0, 1, 2, 3, 7, 258],
         regs("input", 2018, 0, 1, 2, 3, 7, 0x0102), id="motor_state_raw"),
    case(PB, lambda c: c.get_motor_state(1), [], [], NOT_MODBUS, id="motor_state_protobuf"),
    case(V1, lambda c: c.get_motor_status(1), [read(4, 2000, 24)], [],
         status_is([100, 0, 1, 2, 3, 100], [-10, -128, 0, 0, 0, 5], [-56, -1, 0, 0, 0, 7],
                   [MS.Idle, MS.Running, MS.Stall, MS.Turbo, MS.Turbo, MS.Stall]),
         regs("input", 2000, *STATUS), id="motor_status_low_bytes"),
    case(V2, lambda c: c.get_motor_status(1), [read(4, 2000, 24)], [],
         lambda r: r.states[3:] == [MS.Turbo, MS.Turbo, MS.Stall], regs("input", 2000, *STATUS),
         id="motor_status_v2"),
    # limits and unit mode (V2)
    case(V2, lambda c: c.set_finger_min_position(1, F.Thumb, 1000), [w16(938, [0, 1000])],
         [D("set_finger_min_position: Thumb, position: 1000")], (), id="min_position"),
    case(V2, lambda c: c.set_finger_max_position(1, F.Pinky, 1000), [w16(940, [5, 1000])],
         [D("set_finger_max_position: Pinky, position: 1000")], (), id="max_position"),
    case(V2, lambda c: c.set_finger_max_speed(1, F.Index, 40000), [w16(942, [2, 40000])],
         [D("set_finger_max_speed: Index, speed: 40000")], (), id="max_speed"),
    case(V2, lambda c: c.set_finger_max_current(1, F.Middle, 7), [w16(944, [3, 7])],
         [D("set_finger_max_current: Middle, current: 7")], (), id="max_current"),
    case(V1T, lambda c: c.set_finger_max_current(1, F.Middle, 7), [], [], NOT_V2, id="max_current_v1"),
    case(V2, lambda c: c.get_finger_max_speed(1, F.ThumbAux), [read(3, 959)],
         [D("get_finger_max_speed: ThumbAux")], 65535, regs("holding", 959, 0xFFFF), id="max_speed_read"),
    case(V2, lambda c: c.get_finger_min_position(1, F.Pinky), [read(3, 951)],
         [D("get_finger_min_position: Pinky")], 11, regs("holding", 951, 11), id="min_position_read"),
    case(V2, lambda c: c.get_finger_max_position(1, F.Pinky), [read(3, 957)],
         [D("get_finger_max_position: Pinky")], 12, regs("holding", 957, 12), id="max_position_read"),
    case(V2, lambda c: c.get_finger_max_current(1, F.Pinky), [read(3, 969)],
         [D("get_finger_max_current: Pinky")], 13, regs("holding", 969, 13), id="max_current_read"),
    case(V1, lambda c: c.get_finger_max_current(1, F.Pinky), [], [], NOT_V2, id="max_current_read_v1"),
    case(V2, lambda c: c.get_finger_protect_current(1, F.Index), [read(3, 932)],
         [D("get_finger_protect_current: Index, addr: 932")], 77, regs("holding", 932, 77), id="protect_read"),
    case(V2, lambda c: c.set_finger_protect_current(1, F.ThumbAux, 0), [w06(931, 0)],
         [D("set_finger_protect_current, finger: ThumbAux, addr: 931, protected_current: 0")], (), id="protect"),
    case(V2, lambda c: c.get_thumb_aux_lock_current(1), [read(3, 936)],
         [D("get_finger_protect_current, addr: 936")], 250, regs("holding", 936, 250), id="lock_current_read"),
    case(V2, lambda c: c.set_thumb_aux_lock_current(1, 300), [w06(936, 300)],
         [D("set_finger_protect_current, addr: 936, lock_current: 300")], (), id="lock_current"),
    case(V1, lambda c: c.get_thumb_aux_lock_current(1), [], [], NOT_V2, id="lock_current_v1"),
    case(V2, lambda c: c.get_finger_unit_mode(1), [read(3, 937)], [D("get_finger_unit_mode: Physical")],
         M.Physical, regs("holding", 937, 0x0101), id="unit_mode_read_low_byte"),
    case(V2, lambda c: c.get_finger_unit_mode(1), [read(3, 937)], [D("get_finger_unit_mode: Normalized")],
         M.Normalized, regs("holding", 937, 0x0100), id="unit_mode_read_normalized"),
    case(V2, lambda c: c.get_finger_unit_mode(1), [read(3, 937)], [],
         Fails(RuntimeError, "Error getting finger unit mode: Invalid value for enum FingerUnitMode"),
         regs("holding", 937, 2), id="unit_mode_read_no_row"),
    case(V2, lambda c: c.set_finger_unit_mode(1, M.Normalized), [w06(937, 0)],
         [D("set_finger_unit_mode: Normalized")], (), id="unit_mode"),
    case(V1T, lambda c: c.get_finger_unit_mode(1), [], [], NOT_V2, id="unit_mode_v1"),
    case(V2, lambda c: c.reset_default_gesture(1), [w06(902, 0xA5A5)], [], (), id="reset_gesture"),
    case(V2, lambda c: c.reset_default_settings(1), [w06(903, 0xA5A5)], [], (), id="reset_settings"),
    case(V1, lambda c: c.reset_default_settings(1), [], [], NOT_V2, id="reset_settings_v1"),
    # force level and stall protection (V1)
    case(V1, lambda c: c.get_force_level(1), [read(3, 1002)], [], FL.Full, regs("holding", 1002, 3), id="force"),
    case(V1T, lambda c: c.get_force_level(1), [read(3, 1002)], [], FL.Normal, regs("holding", 1002, 0x0102),
         id="force_low_byte"),
    case(V2, lambda c: c.get_force_level(1), [], [W("get_force_level: deprecated for current firmware, return normal")],
         FL.Normal, id="force_v2_fallback"),
    case(PB, lambda c: c.get_force_level(1), [], [W("get_force_level: deprecated for current firmware, return normal")],
         FL.Normal, id="force_protobuf_fallback"),
    case(V1, lambda c: c.set_force_level(1, FL.Small), [w06(1002, 1)], [I("set_force_level: Small")], (),
         id="set_force"),
    case(V2, lambda c: c.set_force_level(1, FL.Small), [], [], NOT_V1, id="set_force_v2"),
    case(V1, lambda c: c.factory_get_stall_durations(1), [read(3, 936, 6)], [], [1, 2, 3, 4, 5, 65535],
         regs("holding", 936, 1, 2, 3, 4, 5, 65535), id="stall_durations"),
    case(V2, lambda c: c.factory_get_stall_durations(1), [], [], NOT_V1, id="stall_durations_v2"),
    case(V1T, lambda c: c.factory_set_stall_durations(1, [10, 20, 30, 40, 50, 60]),
         [w16(936, [10, 20, 30, 40, 50, 60])], [], (), id="set_stall_durations"),
    case(V1, lambda c: c.factory_set_stall_durations(1, [1] * 7), [], [],
         Fails(RuntimeError, "Error setting stall durations: 7 finger values given, the hand takes 1 to 6"),
         id="set_stall_durations_seven_refused"),
    case(V1, lambda c: c.factory_get_stall_currents(1, FL.Small), [read(3, 960, 6)], [], [0] * 6, id="stall_small"),
    case(V1, lambda c: c.factory_get_stall_currents(1, FL.Normal), [read(3, 966, 6)], [], [0] * 6,
         id="stall_normal"),
    case(V1T, lambda c: c.factory_get_stall_currents(1, FL.Full), [read(3, 972, 6)], [], [9, 0, 0, 0, 0, 0],
         regs("holding", 972, 9), id="stall_full"),
    # turbo and calibration: V1 registers, refused on V2
    case(V1, lambda c: c.get_turbo_mode_enabled(1), [read(3, 1030)], [], True, regs("holding", 1030, 2),
         id="turbo_read"),
    case(V1, lambda c: c.set_turbo_mode_enabled(1, True), [w06(1030, 1)], [], (), id="turbo_on"),
    case(V1T, lambda c: c.set_turbo_mode_enabled(1, False), [w06(1030, 0)], [], (), id="turbo_off"),
    case(V1, lambda c: c.get_turbo_config(1), [read(3, 1031, 2)], [],
         lambda r: (r.interval, r.duration) == (500, 2000), regs("holding", 1031, 500, 2000), id="turbo_config"),
    case(V1, lambda c: c.set_turbo_config(1, vorak.TurboConfig(1000, 50)), [w16(1031, [1000, 50])], [], (),
         id="set_turbo_config"),
    case(V1, lambda c: c.get_auto_calibration_enabled(1), [read(3, 1033)], [], False, id="auto_calibration_read"),
    case(V1, lambda c: c.calibrate_position(1), [w06(1034, 1)], [], (), id="calibrate"),
    case(V1T, lambda c: c.set_position_auto_calibration(1, False), [w06(1033, 0), w06(1009, 1)],
         [W("send reboot command")], (), id="auto_calibration_off_reboots"),
    case(PB, lambda c: c.calibrate_position(1), [], [], NOT_MODBUS, id="calibrate_protobuf"),
    case(V2, lambda c: c.get_turbo_mode_enabled(1), [], [],
         Fails(RuntimeError, "Error getting turbo mode enabled: " + ON_V2), id="turbo_read_v2_refused"),
    case(V2, lambda c: c.set_turbo_mode_enabled(1, True), [], [],
         Fails(RuntimeError, "Error setting turbo mode enabled: " + ON_V2), id="turbo_on_v2_refused"),
    case(V2, lambda c: c.get_turbo_config(1), [], [],
         Fails(RuntimeError, "Error getting turbo config: " + ON_V2), id="turbo_config_v2_refused"),
    case(V2, lambda c: c.set_turbo_config(1, vorak.TurboConfig(1, 2)), [], [],
         Fails(RuntimeError, "Error setting turbo config: " + ON_V2), id="set_turbo_config_v2_refused"),
    case(V2, lambda c: c.get_auto_calibration_enabled(1), [], [],
         Fails(RuntimeError, "Error getting auto calibration enabled: " + ON_V2), id="auto_calibration_v2_refused"),
    case(V2, lambda c: c.set_position_auto_calibration(1, True), [], [],
         Fails(RuntimeError, "Error setting position auto calibration: " + ON_V2), id="set_auto_calibration_v2"),
    case(V2, lambda c: c.calibrate_position(1), [], [],
         Fails(RuntimeError, "Error setting manual calibration: " + ON_V2), id="calibrate_v2_refused"),
    # LED and button
    case(V1T, lambda c: c.get_led_info(1), [read(3, 1022)], [I("get_led_info color: 3, mode: 2")],
         lambda r: (r.color, r.mode) == (LC.RG, LM.Keep), regs("holding", 1022, 0x0203), id="led_v1"),
    case(V2, lambda c: c.get_led_info(1), [read(3, 1064)], [I("get_led_info color: 3, mode: 2")],
         lambda r: (r.color, r.mode) == (LC.RG, LM.Keep), regs("holding", 1064, 0x0203), id="led_v2"),
    case(V1, lambda c: c.get_led_info(1), [read(3, 1022)], [I("get_led_info color: 8, mode: 7")],
         Fails(RuntimeError, "Error getting led info: Invalid value for enum LedColor"),
         regs("holding", 1022, 0x0708), id="led_no_colour"),
    case(V1, lambda c: c.get_led_info(1), [read(3, 1022)], [I("get_led_info color: 7, mode: 7")],
         Fails(RuntimeError, "Error getting led info: Invalid value for enum LedMode"),
         regs("holding", 1022, 0x0707), id="led_no_mode"),
    case(V1, lambda c: c.set_led_info(1, vorak.LedInfo(LC.B, LM.Blink)), [w06(1022, 772)], [], (), id="set_led_v1"),
    case(V2, lambda c: c.set_led_info(1, vorak.LedInfo(LC.B, LM.Blink)), [w06(1064, 772)], [], (), id="set_led_v2"),
    case(PB, lambda c: c.get_led_info(1), [], [], NOT_MODBUS, id="led_protobuf"),
    case(V1T, lambda c: c.get_button_event(1), [read(4, 2025)], [],
         lambda r: (r.press_state, r.timestamp, r.button_id) == (vorak.PressState.Up, 0, 0),
         regs("input", 2025, 0x0102), id="button"),
    case(V2, lambda c: c.get_button_event(1), [read(4, 2025)], [],
         Fails(RuntimeError, "Error getting button event: Invalid value for enum PressState"),
         regs("input", 2025, 3), id="button_no_row"),
]

# Each generation's operations refused on the other, the rows above aside.
CASES += [case(V1T, call, [], [], NOT_V2, id=f"{name}_v1") for name, call in [
    ("min_position", lambda c: c.set_finger_min_position(1, F.Thumb, 1)),
    ("max_position", lambda c: c.set_finger_max_position(1, F.Thumb, 1)),
    ("max_speed", lambda c: c.set_finger_max_speed(1, F.Thumb, 1)),
    ("max_speed_read", lambda c: c.get_finger_max_speed(1, F.Thumb)),
    ("min_position_read", lambda c: c.get_finger_min_position(1, F.Thumb)),
    ("max_position_read", lambda c: c.get_finger_max_position(1, F.Thumb)),
    ("protect_read", lambda c: c.get_finger_protect_current(1, F.Thumb)),
    ("protect", lambda c: c.set_finger_protect_current(1, F.Thumb, 1)),
    ("lock_current", lambda c: c.set_thumb_aux_lock_current(1, 1)),
    ("unit_mode", lambda c: c.set_finger_unit_mode(1, M.Physical)),
    ("reset_gesture", lambda c: c.reset_default_gesture(1)),
]] + [case(V2, call, [], [], NOT_V1, id=f"{name}_v2") for name, call in [
    ("set_stall_durations", lambda c: c.factory_set_stall_durations(1, [1] * 6)),
    ("stall_currents", lambda c: c.factory_get_stall_currents(1, FL.Full)),
]] + [
    case(V2, lambda c: c.get_finger_currents(1), [read(4, 2012, 6)], [], [0, 0, 0, 0, 0, -300],
         regs("input", 2012, 0, 0, 0, 0, 0, 0xFED4), id="currents_read_v2"),
    case(V1, lambda c: c.get_motor_state(1), [read(4, 2018, 6)], [], [0, 0, 0, 0, 0, 9],
         regs("input", 2018, 0, 0, 0, 0, 0, 9), id="motor_state_raw_v1"),
]


@pytest.mark.parametrize("fw, call, setup, wire, logs, outcome", CASES)
async def test_operation_table(fw, call, setup, wire, logs, outcome, firmware, caplog):
    caplog.set_level(logging.DEBUG)
    firmware(getattr(vorak.VorakFirmwareType, fw))
    with SimHand(MODELS[fw]()) as sim:
        if setup:
            setup(sim.models[0])
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        caplog.clear()
        if isinstance(outcome, (Fails, Panics)):
            with pytest.raises(Exception) as info:
                await call(client)
            if isinstance(outcome, Fails):
                assert type(info.value) is outcome.exc
                assert str(info.value) == outcome.message
            else:
                assert str(info.value) == "rust future panicked: " + outcome.message
        else:
            result = await call(client)
            assert outcome(result) if callable(outcome) else (result == outcome and type(result) is type(outcome)), \
                result
        assert frames(sim) == wire
        got = [(LEVELS[r.levelno], r.getMessage()) for r in caplog.records if r.name == API]
        assert got == logs
        failure = [r.getMessage() for r in caplog.records if r.name == CLIENT]
        assert failure == ([outcome.message] if isinstance(outcome, Fails) else [])


async def test_failed_request_is_reported_with_the_phrase(caplog, firmware):
    caplog.set_level(logging.DEBUG)
    firmware(vorak.VorakFirmwareType.V2Standard)
    with SimHand(V2Hand()) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        sim.inject(*[Fault.silence()] * 3)
        request = "write_multiple_registers(address: 1034, data: [65535, 0, 0, 0, 0, 0])"
        message = f"Error setting finger speeds: {request} failed after 3 attempts"
        with pytest.raises(RuntimeError) as info:
            await client.set_finger_speeds(1, [-1, 0, 0, 0, 0, 0])
        assert str(info.value) == message
        assert [r.getMessage() for r in caplog.records if r.name == CLIENT] == [message]
        assert await client.get_finger_speeds(1) == [0] * 6  # the client is not held


@pytest.mark.parametrize("call, exc, message", [
    pytest.param(lambda c: c.set_finger_speed(1, 3, 1), TypeError,
                 r"^argument 'finger_id': 'int' object cannot be converted to 'FingerId'$", id="finger_int"),
    pytest.param(lambda c: c.set_finger_speed(1, F.Index, 40000), OverflowError,
                 "out of range integral type conversion attempted", id="drive_speed_signed"),
    pytest.param(lambda c: c.set_finger_max_speed(1, F.Index, -1), OverflowError,
                 "out of range integral type conversion attempted", id="limit_speed_unsigned"),
    pytest.param(lambda c: c.set_finger_speeds(1, "123"), TypeError, r"^argument 'speeds': ", id="speeds_str"),
    pytest.param(lambda c: c.set_finger_pwms(1, [0, 40000]), OverflowError,
                 "out of range integral type conversion attempted", id="pwms_element"),
    pytest.param(lambda c: c.set_turbo_mode_enabled(1, 1), TypeError, r"^argument 'enabled': ", id="enabled_int"),
    pytest.param(lambda c: c.set_finger_unit_mode(1, 1), TypeError,
                 r"^argument 'mode': 'int' object cannot be converted to 'FingerUnitMode'$", id="mode_int"),
    pytest.param(lambda c: c.set_force_level(1, 2), TypeError,
                 r"^argument 'force_level': 'int' object cannot be converted to 'ForceLevel'$", id="level_int"),
    pytest.param(lambda c: c.set_led_info(1, (4, 3)), TypeError, r"^argument 'led_info': ", id="led_tuple"),
    pytest.param(lambda c: c.set_finger_positions_and_speeds(1, [1] * 6, "12345"), TypeError,
                 r"^argument 'speeds': ", id="paired_str_before_length"),
    pytest.param(lambda c: c.set_finger_positions_and_speeds(1, [1] * 6, [1] * 5), RuntimeError,
                 "^Positions and speeds must have the same length$", id="speeds_length"),
    pytest.param(lambda c: c.set_finger_positions_and_durations(1, [], [1]), RuntimeError,
                 "^Positions and durations must have the same length$", id="durations_length"),
])
def test_arguments_refused_at_the_call(call, exc, message, caplog):
    """Raised by the call itself, before any event loop or request is needed."""
    with SimHand(V1Hand()) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        caplog.set_level(logging.DEBUG)
        with pytest.raises(exc, match=message):
            call(client)
        assert sim.requests() == []
    errors = [r.getMessage() for r in caplog.records if r.name == CLIENT and r.levelno == logging.ERROR]
    assert errors == ([message.strip("^$")] if exc is RuntimeError else [])


def test_signatures():
    cls = vorak.PyModbusClient
    assert cls.set_finger_position_with_millis.__text_signature__ == "($self, slave_id, finger_id, position, milliseconds)"
    assert cls.set_finger_positions_and_speeds.__text_signature__ == "($self, slave_id, positions, speeds)"
    assert cls.factory_get_stall_currents.__text_signature__ == "($self, slave_id, level)"
    names = [n for n in vars(cls) if not n.startswith("_")]
    order = ["get_serialport_baudrate", "get_force_level", "get_voltage", "get_auto_calibration_enabled",
             "get_motor_status", "reboot", "set_force_level", "set_finger_pwms", "reset_default_gesture",
             "factory_set_device_sn", "factory_set_stall_durations", "factory_get_stall_currents"]
    assert sorted(order, key=names.index) == order


async def poll_until_still(client, limit=40):
    """Status snapshots until no finger moves (each read is one simulated step)."""
    seen = []
    for _ in range(limit):
        status = await client.get_motor_status(1)
        seen.append(status)
        if all(s == MS.Idle or s == MS.Stall for s in status.states):
            return seen
    raise AssertionError("the fingers never came to rest")


@pytest.mark.parametrize("fw, model, command", [
    pytest.param(V1, V1Hand, lambda c: c.set_finger_position(1, F.Index, 80), id="v1"),
    pytest.param(V2, V2Hand, lambda c: c.set_finger_position(1, F.Index, 80), id="v2_timed"),
    pytest.param(V2, V2Hand, lambda c: c.set_finger_positions(1, [0, 0, 80, 0, 0, 0]), id="v2_percent"),
    pytest.param(V2, V2Hand, lambda c: c.set_finger_position_with_speed(1, F.Index, 80, 50), id="v2_speed"),
])
async def test_a_commanded_finger_reaches_its_position(fw, model, command, firmware):
    firmware(getattr(vorak.VorakFirmwareType, fw))
    with SimHand(model()) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        await command(client)
        seen = await poll_until_still(client)
        index = [s.positions[2] for s in seen]
        assert index[-1] == 80 and index == sorted(index) and len(set(index)) > 2  # moved in steps
        assert MS.Running in [s.states[2] for s in seen[:-1]]
        assert seen[-1].states == [MS.Idle] * 6 and seen[-1].currents == [0] * 6
        assert [s.positions[0] for s in seen] == [0] * len(seen)  # the others stay
        assert (await client.get_finger_positions(1))[2] == 80


async def test_a_blocked_finger_stalls_and_turbo_shows(firmware):
    firmware(vorak.VorakFirmwareType.V1Standard)
    hand = V1Hand()
    hand.fingers.obstacles[3] = 45
    with SimHand(hand) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        await client.set_turbo_mode_enabled(1, True)
        await client.set_finger_speeds(1, [100, 100, 100, 100, 100, 50])
        await client.set_finger_positions(1, [60, 60, 60, 60, 60, 60])
        first = await client.get_motor_status(1)
        assert first.states == [MS.Turbo] * 6
        assert (await client.get_finger_speeds(1))[5] == 10  # pinky at half speed
        seen = await poll_until_still(client)
        last = seen[-1]
        assert list(last.positions) == [60, 60, 60, 45, 60, 60]
        assert last.states[3] == MS.Stall and last.currents[3] > 0
        await client.set_finger_positions(1, [0] * 6)
        opening = await client.get_finger_speeds(1)
        assert opening[0] < 0 and (await client.get_finger_currents(1))[0] < 0


async def test_status_reads_from_two_tasks_do_not_interleave(firmware):
    firmware(vorak.VorakFirmwareType.V2Standard)
    with SimHand(V2Hand()) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        await client.set_finger_positions_and_durations(1, [100] * 6, [500] * 6)
        statuses = await asyncio.gather(*(client.get_motor_status(1) for _ in range(5)))
        assert sorted(s.positions[0] for s in statuses) == [20, 40, 60, 80, 100]
