"""Arguments an adversarial caller can pass: sequences whose length lies or whose `__len__` or
iteration fails, and texts with an embedded NUL where the text becomes a C string. Each is an
ordinary exception at the call: nothing is sent and the client stays usable."""

import sys

import pytest

from qz_device_sdk import PySerialStream, PyTcpClient, vorak
from hand_fixtures import BAUD
from tests.sim import SimHand, V1TouchHand

F, A, L = vorak.FingerId, vorak.ActionSequenceId, vorak.ForceLevel


class Hostile(Exception):
    pass


class Sequence:
    """A sequence of `items` whose `__len__` says `length` (or raises it, when an exception)."""

    def __init__(self, items, length=None, iterate=None):
        self.items, self.length, self.iterate = list(items), length, iterate

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items) if self.iterate is None else self.iterate(self.items)


def endless(items):
    while True:
        yield from items


def fails_midway(items):
    yield from items[:2]
    raise Hostile("iteration failed")


def raises(items):
    raise Hostile("no iterator")


# (id, make the hostile sequence from good items, exception, text it starts with)
KINDS = [
    ("len_2_62", lambda it: Sequence(it, 2**62), ValueError, "sequence of length 4611686018427387904 yielded"),
    ("len_maxsize", lambda it: Sequence(it, sys.maxsize), ValueError, f"sequence of length {sys.maxsize} yielded"),
    ("len_2_40", lambda it: Sequence(it, 2**40), ValueError, "sequence of length 1099511627776 yielded"),
    ("len_short", lambda it: Sequence(it, len(it) - 1), ValueError, "sequence of length"),
    ("len_long", lambda it: Sequence(it, len(it) + 1), ValueError, "sequence of length"),
    ("len_beyond_ssize", lambda it: Sequence(it, 2**64), OverflowError, "cannot fit 'int'"),
    ("len_negative", lambda it: Sequence(it, -1), ValueError, "__len__() should return >= 0"),
    ("len_raises", lambda it: Sequence(it, Hostile("no length")), Hostile, "no length"),
    ("iter_raises", lambda it: Sequence(it, iterate=raises), Hostile, "no iterator"),
    ("iter_fails_midway", lambda it: Sequence(it, iterate=fails_midway), Hostile, "iteration failed"),
    ("iter_endless", lambda it: Sequence(it, iterate=endless), ValueError, "sequence of length"),
    ("iter_not_an_iterator", lambda it: Sequence(it, iterate=lambda items: 5), TypeError, "argument '"),
]
KIND_PARAMS = [pytest.param(make, error, text, id=name) for name, make, error, text in KINDS]

SIX, ROW = [0] * 6, [0] * 20

# Every list or sequence parameter of the hand client: (call with the hostile value, good items).
CLIENT_LISTS = [
    pytest.param(lambda c, s: c.set_finger_positions(1, s), SIX, id="set_finger_positions"),
    pytest.param(lambda c, s: c.set_finger_positions_and_durations(1, s, SIX), SIX, id="positions_and_durations.0"),
    pytest.param(lambda c, s: c.set_finger_positions_and_durations(1, SIX, s), SIX, id="positions_and_durations.1"),
    pytest.param(lambda c, s: c.set_finger_positions_and_speeds(1, s, SIX), SIX, id="positions_and_speeds.0"),
    pytest.param(lambda c, s: c.set_finger_positions_and_speeds(1, SIX, s), SIX, id="positions_and_speeds.1"),
    pytest.param(lambda c, s: c.set_finger_speeds(1, s), SIX, id="set_finger_speeds"),
    pytest.param(lambda c, s: c.set_finger_currents(1, s), SIX, id="set_finger_currents"),
    pytest.param(lambda c, s: c.set_finger_pwms(1, s), SIX, id="set_finger_pwms"),
    pytest.param(lambda c, s: c.factory_set_stall_durations(1, s), SIX, id="factory_set_stall_durations"),
    pytest.param(lambda c, s: c.factory_set_stall_currents(1, L.Full, s), SIX, id="factory_set_stall_currents"),
    pytest.param(lambda c, s: c.factory_set_finger_pwms(1, L.Full, s), SIX, id="factory_set_finger_pwms"),
    pytest.param(lambda c, s: c.transfer_action_sequence(1, A.CustomGesture1, s), [ROW], id="action_sequences"),
    pytest.param(lambda c, s: c.transfer_action_sequence(1, A.CustomGesture1, [ROW, s]), ROW, id="action_row"),
]

# The list parameters of the constructors and of the serial stream.
OTHER_LISTS = [
    pytest.param(lambda s: vorak.MotorStatusData(s, [], [], []), SIX, id="motor_status_positions"),
    pytest.param(lambda s: vorak.MotorStatusData([], s, [], []), SIX, id="motor_status_speeds"),
    pytest.param(lambda s: vorak.MotorStatusData([], [], s, []), SIX, id="motor_status_currents"),
    pytest.param(lambda s: vorak.MotorStatusData([], [], [], s), SIX, id="motor_status_states"),
    pytest.param(lambda s: vorak.ActionSequenceItem(0, 0, s, [], []), SIX, id="item_positions"),
    pytest.param(lambda s: vorak.ActionSequenceItem(0, 0, [], s, []), SIX, id="item_speeds"),
    pytest.param(lambda s: vorak.ActionSequenceItem(0, 0, [], [], s), SIX, id="item_strengths"),
    pytest.param(lambda s: vorak.ActionSequence(A.CustomGesture1, s),
                 [vorak.ActionSequenceItem(0, 0, [], [], [])], id="sequence_data"),
    pytest.param(lambda s: vorak.TouchRawData(s, [], [], [], []), SIX, id="touch_raw_thumb"),
    pytest.param(lambda s: vorak.TouchRawData([], [], [], [], s), SIX, id="touch_raw_pinky"),
    pytest.param(lambda s: PySerialStream("/dev/qz-no-such-port", 9600).write_data(s), SIX, id="write_data"),
]


@pytest.fixture(scope="module")
def hand():
    with SimHand(V1TouchHand()) as sim:
        yield sim, vorak.PyModbusClient(sim.port, BAUD, 1)


def check(info, error, text):
    assert type(info.value) is error and isinstance(info.value, Exception)
    assert str(info.value).startswith(text), str(info.value)


@pytest.mark.parametrize("make,error,text", KIND_PARAMS)
@pytest.mark.parametrize("call,good", CLIENT_LISTS)
async def test_hand_client_lists(hand, call, good, make, error, text):
    sim, client = hand
    assert await client.get_voltage(1) == 3712
    sim.clear()
    with pytest.raises(error) as info:
        call(client, make(good))
    check(info, error, text)
    assert sim.requests() == []
    assert await client.get_voltage(1) == 3712  # usable, and only this reached the line
    assert len(sim.requests()) == 1


@pytest.mark.parametrize("make,error,text", KIND_PARAMS)
@pytest.mark.parametrize("call,good", OTHER_LISTS)
async def test_other_lists(call, good, make, error, text):
    with pytest.raises(error) as info:
        call(make(good))
    check(info, error, text)


async def test_a_consistent_sequence_of_any_kind_is_taken(hand):
    sim, client = hand
    sim.clear()
    await client.set_finger_positions(1, Sequence([1, 2, 3, 4, 5, 6]))
    await client.set_finger_speeds(1, range(6))
    assert [f[:-2].hex(" ") for f in sim.requests()] == [
        "01 10 03 f2 00 06 0c 00 01 00 02 00 03 00 04 00 05 00 06",
        "01 10 03 f8 00 06 0c 00 00 00 01 00 02 00 03 00 04 00 05"]


NUL = "embedded null character"


# Every text parameter that becomes a C string.
@pytest.mark.parametrize("call", [
    pytest.param(lambda port: vorak.PyModbusClient(port + "\0junk", BAUD, 1), id="PyModbusClient.port_name"),
    pytest.param(lambda port: vorak.modbus_open(port + "\0junk", vorak.Baudrate.Baud115200, 1),
                 id="modbus_open.port_name"),
    pytest.param(lambda port: PySerialStream(port + "\0junk", 9600), id="PySerialStream.port_name"),
    pytest.param(lambda port: PyTcpClient("127.0.0.1\0junk", 80), id="PyTcpClient.addr"),
])
async def test_nul_in_a_c_string_text(hand, call):
    sim, client = hand
    sim.clear()
    with pytest.raises(ValueError, match=f"^{NUL}$"):
        call(sim.port)
    assert sim.requests() == []
    assert await client.get_voltage(1) == 3712

