"""Touch sensors, stored gestures and factory tables of the hand through PyModbusClient, against the
simulated hand of each firmware type: frames on the wire, log records, result or exception."""

import asyncio
import logging

import pytest

from qz_device_sdk import vorak
from hand_fixtures import sim  # noqa: F401  (fixture)
from tests.sim import Fault, SimHand, V1Hand, V1TouchHand, V2Hand
from tests.sim.gestures import default_gestures, gesture_row
from tests.sim.touch import fw_versions, raw_values, status_words

FW = vorak.VorakFirmwareType
A, L = vorak.ActionSequenceId, vorak.ForceLevel
HANDS = {"V1Standard": V1Hand, "V1Touch": V1TouchHand, "V2Standard": V2Hand, "RS485Protobuf": V1TouchHand}
LOGGERS = {"qz_device_sdk.vorak.api", "qz_device_sdk.python.vorak.modbus_client"}
ALL = tuple(HANDS)
NOT_TOUCH = ("V1Standard", "V2Standard", "RS485Protobuf")


# -- frames, without their CRC ------------------------------------------------------------------

def words_hex(words):
    return " ".join(f"{w >> 8:02x} {w & 0xff:02x}" for w in words)


def read(function, address, count):
    return f"01 {function:02x} {words_hex([address, count])}"


def write(address, value):
    return f"01 06 {words_hex([address, value])}"


def write_many(address, words):
    return f"01 10 {words_hex([address, len(words)])} {2 * len(words):02x} {words_hex(words)}"


def command(cmd, slot):
    return write(1098, cmd << 8 | slot)


RAW_READ, STATUS_READ, ENABLED_READ, FW_READ = read(4, 4300, 94), read(4, 4000, 69), read(3, 4110, 5), read(4, 4200, 50)
COUNT_READ, ROW_READ = read(3, 1099, 1), read(3, 1100, 20)
ASSERT_MODBUS, ASSERT_V1 = "assertion failed: Self::is_modbus()", "assertion failed: Self::is_modbus_v1()"


class Panic(str):
    """A broken invariant: the awaitable is rejected with the fatal-operation error."""


# -- results as plain values --------------------------------------------------------------------

STATUS_FIELDS = ("normal_force1", "normal_force2", "normal_force3", "tangential_force1", "tangential_force2",
                 "tangential_force3", "tangential_direction1", "tangential_direction2", "tangential_direction3",
                 "self_proximity1", "self_proximity2", "mutual_proximity", "status")


def plain(value):
    if isinstance(value, vorak.TouchRawData):
        return {f: list(getattr(value, f)) for f in ("thumb", "index", "middle", "ring", "pinky")}
    if isinstance(value, vorak.TouchSensorStatus):
        return tuple(getattr(value, f) for f in STATUS_FIELDS)
    if isinstance(value, vorak.ActionSequence):
        return value.action_id, [plain(i) for i in value.data]
    if isinstance(value, vorak.ActionSequenceItem):
        return (value.index, value.duration, list(value.positions), list(value.speeds), list(value.strengths))
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def item(row):
    """The record values the hand's 20 words of a row read back as."""
    signed = [w - 0x10000 if w & 0x8000 else w for w in row]
    return (row[0] & 0xFF, row[1], row[2:8], signed[8:14], signed[14:20])


def expected_status():
    w = status_words()
    pair = lambda i: w[i] << 16 | w[i + 1]  # noqa: E731
    three = lambda b: (w[b], w[b + 3], w[b + 6], w[b + 1], w[b + 4], w[b + 7], w[b + 2], w[b + 5], w[b + 8],  # noqa: E731
                       pair(b + 9), pair(b + 11), pair(b + 13), w[b + 15])
    return [(w[0], w[3], 0, w[1], w[4], 0, w[2], w[5], 0, pair(6), 0, 0, w[8]),
            three(9), three(25), three(41),
            (w[57], w[60], 0, w[58], w[61], 0, w[59], w[62], 0, pair(63), 0, pair(65), w[67])]


EMPTY_RAW = {f: [] for f in ("thumb", "index", "middle", "ring", "pinky")}
ROWS = [gesture_row(i, 250 + i, [100 * i + f for f in range(6)], [f - 3 for f in range(6)], [-i] * 6)
        for i in range(3)]
FIST = default_gestures()[2]


def case(fws, call, wire, logs, result, setup=None, id=None):
    return [pytest.param(fw, call, setup, wire, logs, result, id=f"{id}-{fw}") for fw in fws]


def deprecated(name, tail=""):
    return [f"WARNING {name}: deprecated for current firmware{tail}"]


def set_holding(address, *words):
    return lambda hand: hand.holding.update({address + i: w for i, w in enumerate(words)})


CASES = [
    # touch sensors
    *case(["V1Touch"], lambda c: c.get_touch_sensor_raw_data(1), [RAW_READ], [], raw_values(), id="raw_data"),
    *case(NOT_TOUCH, lambda c: c.get_touch_sensor_raw_data(1), [],
          deprecated("vorak_get_touch_sensor_raw_data", ", return empty"), EMPTY_RAW, id="raw_data_fallback"),
    *case(["V1Touch"], lambda c: c.get_touch_sensor_status(1), [STATUS_READ], [], expected_status(), id="status"),
    *case(NOT_TOUCH, lambda c: c.get_touch_sensor_status(1), [],
          deprecated("get_touch_sensor_status", ", return empty"), [], id="status_fallback"),
    *case(["V1Touch"], lambda c: c.get_touch_sensor_fw_versions(1), [FW_READ],
          ["DEBUG get_touch_sensor_fw_versions: Ok([" + ", ".join(f'"{v}"' for v in fw_versions()) + "])"],
          fw_versions(), id="fw_versions"),
    *case(NOT_TOUCH, lambda c: c.get_touch_sensor_fw_versions(1), [],
          deprecated("get_touch_sensor_fw_versions", ", return empty"), [], id="fw_versions_fallback"),
    *case(["V1Touch"], lambda c: c.get_touch_sensor_enabled(1), [ENABLED_READ],
          ["DEBUG get_touch_sensor_enabled: [1, 0, 0, 0, 0]"], 16, setup=set_holding(4110, 1, 0, 0, 0, 0),
          id="enabled_thumb_is_bit_4"),
    *case(["V1Touch"], lambda c: c.get_touch_sensor_enabled(1), [ENABLED_READ],
          ["DEBUG get_touch_sensor_enabled: [0, 0, 0, 0, 1]"], 1, setup=set_holding(4110, 0, 0, 0, 0, 1),
          id="enabled_pinky_is_bit_0"),
    *case(["V1Standard", "V2Standard"], lambda c: c.get_touch_sensor_enabled(1), [],
          deprecated("get_touch_sensor_enabled", ", return 0"), 0, id="enabled_fallback"),
    *case(["RS485Protobuf"], lambda c: c.get_touch_sensor_enabled(1), [], [], Panic(ASSERT_MODBUS),
          id="enabled_asserts_modbus"),
    *case(["V1Touch"], lambda c: c.touch_sensor_setup(1, 5), [write_many(4110, [1, 0, 1, 0, 0])],
          ["DEBUG send touch_sensor_setup command, bits: 5", "INFO touch_sensor_setup values: [1, 0, 1, 0, 0]"], (),
          id="setup"),
    *case(["V1Touch"], lambda c: c.touch_sensor_setup(1, 32), [write_many(4110, [0] * 5)],
          ["DEBUG send touch_sensor_setup command, bits: 32", "INFO touch_sensor_setup values: [0, 0, 0, 0, 0]"], (),
          id="setup_bit_5_names_no_sensor"),
    *case(NOT_TOUCH, lambda c: c.touch_sensor_setup(1, 5), [], deprecated("touch_sensor_setup"), (),
          id="setup_fallback"),
    *case(["V1Touch"], lambda c: c.touch_sensor_reset(1, 31), [write_many(4100, [1] * 5)],
          ["DEBUG send touch sensor reset command, bits: 31"], (), id="reset_all_in_one_write"),
    *case(["V1Touch"], lambda c: c.touch_sensor_reset(1, 63), [write(a, 1) for a in range(4100, 4105)],
          ["DEBUG send touch sensor reset command, bits: 63"], (), id="reset_63_one_write_per_sensor"),
    *case(["V1Touch"], lambda c: c.touch_sensor_calibrate(1, 20), [write(4107, 1), write(4109, 1)],
          ["DEBUG send touch sensor calibrate command, bits: 20"], (), id="calibrate_middle_and_pinky"),
    *case(["V1Touch"], lambda c: c.touch_sensor_calibrate(1, 31), [write_many(4105, [1] * 5)],
          ["DEBUG send touch sensor calibrate command, bits: 31"], (), id="calibrate_all"),
    *case(["V1Touch"], lambda c: c.touch_sensor_calibrate(1, 32), [],
          ["DEBUG send touch sensor calibrate command, bits: 32"], (), id="calibrate_no_sensor_named"),
    *case(NOT_TOUCH, lambda c: c.touch_sensor_reset(1, 1), [], deprecated("touch_sensor_reset"), (),
          id="reset_fallback"),
    *case(NOT_TOUCH, lambda c: c.touch_sensor_calibrate(1, 1), [], deprecated("touch_sensor_calibrate"), (),
          id="calibrate_fallback"),
    # stored gestures
    *case(["V1Standard", "V1Touch", "V2Standard"], lambda c: c.run_action_sequence(1, A.CustomGesture1),
          [command(6, 10)], ["INFO run_action_sequence: CustomGesture1",
                             "DEBUG Slave[1], set_action_cmd: Run, CustomGesture1"], (), id="run"),
    *case(["V1Standard", "V1Touch", "V2Standard"], lambda c: c.get_action_sequence(1, A.DefaultGestureFist),
          [command(3, 2), COUNT_READ, ROW_READ, ROW_READ, command(4, 2)],
          ["DEBUG Slave[1], set_action_cmd: ReadStart, DefaultGestureFist",
           "DEBUG Slave[1], set_action_cmd: ReadFinish, DefaultGestureFist"],
          (A.DefaultGestureFist, [item(r) for r in FIST]), id="get_fist"),
    *case(["V1Touch"], lambda c: c.get_action_sequence(1, A.CustomGesture2),
          [command(3, 11), COUNT_READ, command(4, 11)],
          ["DEBUG Slave[1], set_action_cmd: ReadStart, CustomGesture2",
           "DEBUG Slave[1], set_action_cmd: ReadFinish, CustomGesture2"], (A.CustomGesture2, []), id="get_empty_slot"),
    *case(["V1Touch"], lambda c: c.transfer_action_sequence(1, A.CustomGesture6, []),
          [command(1, 15), write(1099, 0), command(2, 15)],
          ["DEBUG Slave[1], set_action_cmd: SetStart, CustomGesture6",
           "INFO transfer_action_sequence len: 0, CustomGesture6",
           "DEBUG Slave[1], set_action_cmd: SetFinish, CustomGesture6"], (), id="transfer_empty"),
    *case(ALL, lambda c: c.transfer_action_sequence(1, A.CustomGesture1, ROWS[:2]),
          [command(1, 10), write(1099, 2), write_many(1100, ROWS[0]), write_many(1100, ROWS[1]), command(2, 10)],
          ["DEBUG Slave[1], set_action_cmd: SetStart, CustomGesture1",
           "INFO transfer_action_sequence len: 2, CustomGesture1",
           "DEBUG Slave[1], set_action_cmd: SetFinish, CustomGesture1"], (), id="transfer_two_rows"),
    *case(["RS485Protobuf"], lambda c: c.run_action_sequence(1, A.CustomGesture1), [], [], Panic(ASSERT_MODBUS),
          id="run_asserts_modbus"),
    *case(["RS485Protobuf"], lambda c: c.get_action_sequence(1, A.CustomGesture1), [], [], Panic(ASSERT_MODBUS),
          id="get_asserts_modbus"),
    # factory
    *case(["V1Standard", "V1Touch", "V2Standard"], lambda c: c.factory_set_key(1, "ABC"),
          [write_many(910, [0x4142, 0x4300] + [0] * 8)], [], (), id="key"),
    *case(["V1Touch"], lambda c: c.factory_set_key(1, ""), [write_many(910, [0] * 10)], [], (), id="key_empty"),
    *case(["V2Standard"], lambda c: c.factory_set_key(1, "k" * 20), [write_many(910, [0x6B6B] * 10)], [], (),
          id="key_20_bytes"),
    *case(["V1Touch"], lambda c: c.factory_set_key(1, "k" * 21), [],
          ["INFO Error setting key: factory key of 21 bytes is longer than the 20 bytes the hand stores"],
          RuntimeError("Error setting key: factory key of 21 bytes is longer than the 20 bytes the hand stores"),
          id="key_21_bytes_refused"),
    *case(["RS485Protobuf"], lambda c: c.factory_set_key(1, "ABC"), [], [], Panic(ASSERT_MODBUS),
          id="key_asserts_modbus"),
    *case(["V1Standard", "V1Touch"], lambda c: c.factory_set_finger_pwms(1, L.Small, range(1, 7)),
          [write_many(942, [1, 2, 3, 4, 5, 6])], [], (), id="pwms_small"),
    *case(["V1Touch"], lambda c: c.factory_set_finger_pwms(1, L.Full, [9, 8]), [write_many(954, [9, 8])], [], (),
          id="pwms_full_two_values"),
    *case(["V1Touch"], lambda c: c.factory_set_finger_pwms(1, L.Full, [1] * 7), [],
          ["INFO Error setting finger pwms: 7 pwm values given, a force level holds 6"],
          RuntimeError("Error setting finger pwms: 7 pwm values given, a force level holds 6"), id="pwms_7_refused"),
    *case(["V1Standard", "V1Touch"], lambda c: c.factory_set_stall_currents(1, L.Normal, (10, 20, 30, 40, 50, 60)),
          [write_many(966, [10, 20, 30, 40, 50, 60])], [], (), id="stall_currents_normal"),
    *case(["V1Touch"], lambda c: c.factory_set_stall_currents(1, L.Full, [1] * 7), [],
          ["INFO Error setting finger currents: 7 stall current values given, a force level holds 6"],
          RuntimeError("Error setting finger currents: 7 stall current values given, a force level holds 6"),
          id="stall_currents_7_refused"),
    *case(["V1Standard", "V1Touch"], lambda c: c.factory_get_finger_pwms(1, L.Full), [read(3, 954, 6)], [],
          [954, 955, 956, 957, 958, 959], setup=set_holding(954, *range(954, 960)), id="get_pwms_full"),
    *case(["V1Touch"], lambda c: c.factory_get_finger_pwms(1, L.Normal), [read(3, 948, 6)], [],
          [948, 949, 950, 951, 952, 953], setup=set_holding(948, *range(948, 954)), id="get_pwms_normal"),
    *[p for call, name in ((lambda c: c.factory_get_finger_pwms(1, L.Full), "get_pwms"),
                           (lambda c: c.factory_set_finger_pwms(1, L.Small, [1] * 6), "set_pwms"),
                           (lambda c: c.factory_set_stall_currents(1, L.Small, [1] * 6), "set_stall_currents"))
      for p in case(["V2Standard", "RS485Protobuf"], call, [], [], Panic(ASSERT_V1), id=f"{name}_asserts_v1")],
]


# The exchanges here are compared request by request. The pty ignores the line speed, but the
# client's time limit grows with it: at 1200 bit/s a busy machine does not turn a slow reply of the
# simulated hand into a retry.
BAUD = 1200


@pytest.fixture
def client(sim):
    return vorak.PyModbusClient(sim.port, BAUD, 1)


@pytest.fixture
def firmware_hand(request):
    """The simulated hand of a firmware type with that type configured; V1Touch again afterwards."""
    def make(fw):
        vorak.init_config(getattr(FW, fw))
        request.addfinalizer(lambda: vorak.init_config(FW.V1Touch))
        sim = SimHand(HANDS[fw]())
        sim.start()
        request.addfinalizer(sim.stop)
        return sim, vorak.PyModbusClient(sim.port, BAUD, 1)
    return make


def log_lines(caplog):
    return [f"{r.levelname} {r.getMessage()}" for r in caplog.records if r.name in LOGGERS]


@pytest.mark.parametrize("fw, call, setup, wire, logs, result", [p for p in CASES])
async def test_operations(firmware_hand, caplog, fw, call, setup, wire, logs, result):
    sim, client = firmware_hand(fw)
    if setup:
        setup(sim.models[0])
    caplog.clear()
    caplog.set_level(logging.DEBUG)
    if isinstance(result, Panic):
        with pytest.raises(BaseException) as info:
            await call(client)
        assert str(info.value) == "rust future panicked: " + result
    elif isinstance(result, Exception):
        with pytest.raises(type(result)) as info:
            await call(client)
        assert info.value.args == result.args
    else:
        assert plain(await call(client)) == result
    assert [f[:-2].hex(" ") for f in sim.requests()] == wire
    assert log_lines(caplog) == logs


@pytest.mark.parametrize("fw", ["V1Standard", "V1Touch", "V2Standard"])
async def test_gesture_uploaded_reads_back_row_by_row_and_plays(firmware_hand, fw):
    sim, client = firmware_hand(fw)
    rows = ROWS + [[0xFFFF] * 20]  # the last row: every word at its top
    sent = [list(r) for r in rows]
    pending = client.transfer_action_sequence(1, A.CustomGesture3, sent)
    sent[0][1] = 9999  # the call took its own copy
    assert await pending == ()
    stored = await client.get_action_sequence(1, A.CustomGesture3)
    assert plain(stored) == (A.CustomGesture3, [item(r) for r in rows])
    assert stored.data[3].index == 255 and stored.data[3].speeds[0] == -1
    assert sim.models[0].gestures[12] == rows
    await client.run_action_sequence(1, A.CustomGesture3)
    assert sim.models[0].played == [12]


def fail_after(sim, requests, *faults):
    """The faults apply to the requests after the first `requests` ones."""
    if not requests:
        sim.inject(*faults)
        return
    seen = []
    sim.on_request = lambda frame: (seen.append(frame), len(seen) == requests and sim.inject(*faults))


@pytest.mark.parametrize("after, faults, call, wire, message", [
    pytest.param(3, [Fault.silence()], lambda c: c.get_action_sequence(1, A.DefaultGestureFist),
                 [command(3, 2), COUNT_READ, ROW_READ, ROW_READ],
                 "Error getting action sequence item: read_holding_registers(address: 1100, count: 20) timeout",
                 id="second_row_read_fails"),
    pytest.param(0, [Fault.exception(2)] * 3, lambda c: c.transfer_action_sequence(1, A.CustomGesture1, ROWS),
                 [command(1, 10)] * 3, "Error transferring action sequence: write_single_register(address: 1098, "
                 "value: 266) failed after 3 attempts", id="set_start_refused"),
    pytest.param(2, [Fault.exception(2)], lambda c: c.transfer_action_sequence(1, A.CustomGesture1, ROWS),
                 [command(1, 10), write(1099, 3), write_many(1100, ROWS[0])],
                 "Error transferring action sequence: Illegal data address", id="first_row_write_refused"),
])
async def test_a_failed_request_ends_the_exchange(sim, client, caplog, after, faults, call, wire, message):
    fail_after(sim, after, *faults)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(RuntimeError) as info:
        await call(client)
    assert str(info.value) == message
    assert [f[:-2].hex(" ") for f in sim.requests()] == wire  # no closing command
    lines = log_lines(caplog)
    assert lines[-1] == "INFO " + message
    assert not any("Finish" in line for line in lines)
    if after == 0:
        assert not any("transfer_action_sequence len" in line for line in lines)
    sim.on_request = None
    assert await client.run_action_sequence(1, A.CustomGesture1) == ()  # the client is free again


# Faults of the reply to one window request. The late reply comes well after the attempt's limit
# (about 0.5 s for a row at 1200 bit/s). Each fault hits the reply only: the hand has taken the row
# out of (or into) its window all the same, except when it refuses the request.
WINDOW_FAULTS = [
    pytest.param(Fault.late(0.7), id="late"),
    pytest.param(Fault.corrupt(), id="garbled"),
    pytest.param(Fault.silence(), id="missing"),
    pytest.param(Fault.exception(4), id="refused"),
]


@pytest.mark.parametrize("row", [0, 1])
@pytest.mark.parametrize("fault", WINDOW_FAULTS)
async def test_gesture_read_with_a_faulty_window_reply(sim, client, row, fault):
    sim.inject(*[Fault.late(0)] * (2 + row), fault)  # ReadStart, count, the rows before
    expected = (A.DefaultGestureFist, [item(r) for r in FIST])
    try:
        got = plain(await client.get_action_sequence(1, A.DefaultGestureFist))
    except RuntimeError as e:
        assert str(e).startswith("Error getting action sequence item: read_holding_registers(address: 1100, "
                                 "count: 20) ")
    else:
        # Only a reply that came after all (a late one on a busy machine) may end well: with the right rows.
        assert fault.kind == "late" and got == expected
    reads = [f for f in sim.requests() if f[:-2].hex(" ") == ROW_READ]
    assert len(reads) == row + 1  # the failed read was not repeated
    # The line is in step again: the whole gesture, row by row, nothing left over from the fault.
    assert plain(await client.get_action_sequence(1, A.DefaultGestureFist)) == expected


@pytest.mark.parametrize("row", [0, 1])
@pytest.mark.parametrize("fault", WINDOW_FAULTS)
async def test_gesture_upload_with_a_faulty_window_reply(sim, client, row, fault):
    hand = sim.models[0]
    before = list(hand.gestures.get(10, []))
    sim.inject(*[Fault.late(0)] * (2 + row), fault)  # SetStart, count, the rows before
    rows = ROWS[:2]
    try:
        assert await client.transfer_action_sequence(1, A.CustomGesture1, rows) == ()
    except RuntimeError as e:
        assert str(e).startswith("Error transferring action sequence: ")
        # Every row the hand took is the caller's, in order and once; the slot keeps its gesture.
        taken = row if fault.kind == "exception" else row + 1
        assert list(hand.window) == rows[:taken]
        assert hand.uploads == [] and hand.gestures.get(10, []) == before
    else:
        assert fault.kind == "late"
        assert hand.uploads == [(10, 2, rows)]
    assert await client.transfer_action_sequence(1, A.CustomGesture1, rows) == ()
    assert hand.uploads[-1] == (10, 2, rows) and hand.gestures[10] == rows


async def test_reset_stops_at_the_first_failed_flag(sim, client):
    fail_after(sim, 1, *[Fault.silence()] * 3)
    with pytest.raises(RuntimeError, match=r"^Error resetting touch sensor: write_single_register\(address: 4101, "
                                           r"value: 1\) failed after 3 attempts$"):
        await client.touch_sensor_reset(1, 0b11011)
    assert [f[:-2].hex(" ") for f in sim.requests()] == [write(4100, 1)] + [write(4101, 1)] * 3
    assert sim.models[0].holding[4100] == 1


async def test_fw_versions_failure_is_logged_before_it_is_reported(sim, client, caplog):
    caplog.set_level(logging.DEBUG)
    sim.inject(*[Fault.exception(2)] * 3)
    with pytest.raises(RuntimeError):
        await client.get_touch_sensor_fw_versions(1)
    error = "read_input_registers(address: 4200, count: 50) failed after 3 attempts"
    assert log_lines(caplog)[-2:] == [f"DEBUG get_touch_sensor_fw_versions: Err({error})",
                                      f"INFO Error getting touch sensor fw versions: {error}"]


ROW = list(range(20))


@pytest.mark.parametrize("call, exc, message", [
    pytest.param(lambda c: c.transfer_action_sequence(1, A.CustomGesture1, [ROW, ROW[:19]]), RuntimeError,
                 "^Each sequence must have exactly 20 elements$", id="row_of_19"),
    pytest.param(lambda c: c.transfer_action_sequence(1, A.CustomGesture1, [ROW + [0]]), RuntimeError,
                 "^Each sequence must have exactly 20 elements$", id="row_of_21"),
    pytest.param(lambda c: c.transfer_action_sequence(1, A.CustomGesture1, "ROW"), TypeError,
                 "^argument 'sequences': Can't extract `str` to `Vec`$", id="sequences_str"),
    pytest.param(lambda c: c.transfer_action_sequence(1, A.CustomGesture1, [ROW, "x" * 20]), TypeError,
                 "^argument 'sequences': Can't extract `str` to `Vec`$", id="row_str"),
    pytest.param(lambda c: c.transfer_action_sequence(1, A.CustomGesture1, [ROW[:19] + [65536]]), OverflowError,
                 "^out of range integral type conversion attempted$", id="word_65536_before_length_check"),
    pytest.param(lambda c: c.transfer_action_sequence(1, A.CustomGesture1, [ROW[:19] + [-1]]), OverflowError,
                 "^out of range integral type conversion attempted$", id="word_negative"),
    pytest.param(lambda c: c.transfer_action_sequence(1, 10, [ROW]), TypeError,
                 "^argument 'action_id': 'int' object cannot be converted to 'ActionSequenceId'$", id="action_id_int"),
    pytest.param(lambda c: c.get_action_sequence(1, 2), TypeError,
                 "^argument 'action_id': 'int' object cannot be converted to 'ActionSequenceId'$",
                 id="get_action_id_int"),
    pytest.param(lambda c: c.factory_get_finger_pwms(1, 2), TypeError,
                 "^argument 'level': 'int' object cannot be converted to 'ForceLevel'$", id="level_int"),
    pytest.param(lambda c: c.factory_set_finger_pwms(1, L.Small, "123"), TypeError,
                 "^argument 'pwms': Can't extract `str` to `Vec`$", id="pwms_str"),
    pytest.param(lambda c: c.factory_set_stall_currents(1, L.Small, [-1]), OverflowError,
                 "^out of range integral type conversion attempted$", id="current_negative"),
    pytest.param(lambda c: c.factory_set_key(1, b"key"), TypeError, "^argument 'key': ", id="key_bytes"),
    pytest.param(lambda c: c.touch_sensor_setup(1, 256), OverflowError,
                 "^out of range integral type conversion attempted$", id="bits_256"),
    pytest.param(lambda c: c.touch_sensor_reset(1, 1.0), TypeError, "^argument 'bits': ", id="bits_float"),
])
async def test_argument_errors_raise_at_the_call(sim, client, caplog, call, exc, message):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(exc, match=message):
        call(client)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == (["Each sequence must have exactly 20 elements"] if exc is RuntimeError else [])
    await asyncio.sleep(0.05)
    assert sim.requests() == []


def test_row_check_needs_no_event_loop(sim, client):
    with pytest.raises(RuntimeError, match="^Each sequence must have exactly 20 elements$"):
        client.transfer_action_sequence(1, A.CustomGesture1, [[0] * 19])


async def test_more_rows_than_the_count_register_holds_are_refused(sim, client):
    with pytest.raises(RuntimeError, match="^Error transferring action sequence: 65536 rows are more than the hand "
                                           "can count$"):
        await client.transfer_action_sequence(1, A.CustomGesture1, [ROW] * 65536)
    assert sim.requests() == []


METHOD_ORDER = """get_device_info get_device_sn get_device_fw_version get_touch_sensor_enabled
get_touch_sensor_fw_versions get_sku_type get_serialport_cfg get_serialport_baudrate get_force_level get_voltage
get_auto_calibration_enabled get_turbo_mode_enabled get_turbo_config get_led_info get_button_event get_motor_state
get_finger_positions get_finger_speeds get_finger_currents get_motor_status get_touch_sensor_raw_data
get_touch_sensor_status get_action_sequence run_action_sequence transfer_action_sequence reboot
set_serialport_baudrate set_slave_id set_force_level set_position_auto_calibration calibrate_position
set_turbo_mode_enabled set_turbo_config set_led_info set_finger_position set_finger_position_with_millis
set_finger_position_with_speed set_finger_positions set_finger_positions_and_durations
set_finger_positions_and_speeds set_finger_unit_mode get_finger_unit_mode set_thumb_aux_lock_current
get_thumb_aux_lock_current set_finger_protect_current get_finger_protect_current get_finger_min_position
get_finger_max_position get_finger_max_current get_finger_max_speed set_finger_min_position set_finger_max_position
set_finger_max_current set_finger_max_speed set_finger_speed set_finger_current set_finger_pwm set_finger_speeds
set_finger_currents set_finger_pwms touch_sensor_setup touch_sensor_reset touch_sensor_calibrate
reset_default_gesture reset_default_settings factory_set_key factory_set_device_sn factory_set_sku_type
factory_set_stall_durations factory_set_stall_currents factory_set_finger_pwms factory_get_stall_durations
factory_get_stall_currents factory_get_finger_pwms start_dfu""".split()


def test_methods_in_class_order_with_their_signatures():
    assert len(METHOD_ORDER) == 75
    assert [n for n in vars(vorak.PyModbusClient) if not n.startswith("_")] == METHOD_ORDER
    ours = {"get_touch_sensor_enabled": "", "get_touch_sensor_fw_versions": "", "get_touch_sensor_raw_data": "",
            "get_touch_sensor_status": "", "get_action_sequence": ", action_id", "run_action_sequence": ", action_id",
            "transfer_action_sequence": ", action_id, sequences", "touch_sensor_setup": ", bits",
            "touch_sensor_reset": ", bits", "touch_sensor_calibrate": ", bits", "factory_set_key": ", key",
            "factory_set_stall_currents": ", level, currents", "factory_set_finger_pwms": ", level, pwms",
            "factory_get_finger_pwms": ", level",
            "start_dfu": ", dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb"}
    for name, rest in ours.items():
        method = getattr(vorak.PyModbusClient, name)
        assert method.__text_signature__ == f"($self, slave_id{rest})"
        assert method.__doc__ == ("Factory Functions" if name == "factory_set_key" else None)
