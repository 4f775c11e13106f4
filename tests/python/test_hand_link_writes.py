"""A hand request whose frame the port does not take at once: a call on the event loop watches the
port for writing and sends the rest when the port takes it; a time limit that runs out first leaves
nothing of the frame on the line.

The device's end of the line is the test's own (`FarEnd`): it sees every byte the client writes, so
a frame sent twice, cut, or preceded by the remains of an earlier one shows, and it runs on the
test's loop, so nothing here waits on another thread."""

import asyncio
import fcntl
import logging
import os
import re
import select
import struct
import termios
import tty

import pytest

from qz_device_sdk import vorak
from hand_fixtures import BAUD, records
from tests.sim import crc16, with_crc

CTX = "qz_device_sdk.modbus.modbus_ctx"
POSITIONS = with_crc(bytes.fromhex("01 04 07 d0 00 06"))  # get_finger_positions
VOLTAGE = with_crc(bytes.fromhex("01 04 07 e8 00 01"))    # get_voltage
VOLTAGE_TEXT = "read_input_registers(address: 2024, count: 1)"


def fill(fd, most=None):
    """Writes zeros one at a time until the pty takes no more (or `most` are written); how many."""
    n = 0
    while most is None or n < most:
        try:
            os.write(fd, b"\0")
        except BlockingIOError:
            break
        n += 1
    return n


class FarEnd:
    """The device's end of a pty. Once listening, it records every byte the client writes and
    answers each read (03, 04) with the registers' own addresses as their values. Zeros between
    frames are the test's filler."""

    def __init__(self):
        self.master, self._slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self._slave)
        # The slave is the test's own handle on the client's side of the line (the client opens it
        # by name).
        for fd in (self.master, self._slave):
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.port = os.ttyname(self._slave)
        self.received = bytearray()
        self._pending = bytearray()
        self._loop = None

    def close(self):
        if self._loop:
            self._loop.remove_reader(self.master)
        os.close(self.master)
        os.close(self._slave)

    def listen(self):
        self._loop = asyncio.get_running_loop()
        self._loop.add_reader(self.master, self._readable)

    def _readable(self):
        data = os.read(self.master, 65536)
        self.received += data
        self._pending += data
        pending, at = self._pending, 0
        while True:
            while at < len(pending) and pending[at] == 0:
                at += 1
            frame = bytes(pending[at:at + 8])
            if len(frame) < 8:
                break
            if frame[1] not in (3, 4) or crc16(frame[:6]) != struct.unpack("<H", frame[6:])[0]:
                at += 1  # not a request: a device looks for one at the next byte
                continue
            at += 8
            address, count = struct.unpack(">HH", frame[2:6])
            words = b"".join(struct.pack(">H", address + i) for i in range(count))
            try:
                os.write(self.master, with_crc(frame[:2] + bytes([2 * count]) + words))
            except BlockingIOError:
                pass  # the client reads nothing: the reply is lost, as on a real line
        del pending[:at]

    def frames(self):
        """What the client wrote, filler left out."""
        return bytes(self.received).lstrip(b"\0")

    # -- ways the client's side stops taking bytes ------------------------------------------

    def stop_output(self):
        """Output suspended, as by flow control: the port takes nothing."""
        termios.tcflow(self._slave, termios.TCOOFF)

    def resume_output(self):
        termios.tcflow(self._slave, termios.TCOON)

    def fill_output(self, room=3):
        """Fills the pty with zeros until it takes only `room` more bytes, fewer than a request frame:
        a frame written now goes in part (or, on a kernel that frees room otherwise, not at all).
        Nobody reads the far end meanwhile."""
        fill(self._slave)
        # Reading off the far end gives the same room back each time: measure it until two rounds
        # agree, then give it back once more and fill all of it but `room`.
        freed = []
        while len(freed) < 2 or freed[-1] != freed[-2]:
            assert len(freed) < 10, freed
            self._read_until_room()
            freed.append(self._fill_room())
        for _ in range(10):
            self._read_until_room()
            n = 0
            while n < freed[-1] - room and self._writable(2.0):
                n += fill(self._slave, freed[-1] - room - n)
            if not self._writable(0.05):
                return
            self._fill_room()  # more came back than measured: full again, and once more
        raise AssertionError("the pty never came back to the room measured")

    def _writable(self, wait):
        return bool(select.select([], [self._slave], [], wait)[1])

    def _read_until_room(self):
        # The room comes back once the kernel has moved enough of the far end's input on.
        while True:
            self.received += os.read(self.master, 512)
            if self._writable(0.05):
                return

    def _fill_room(self):
        n = 0
        while self._writable(0.05):
            n += fill(self._slave)
        return n


@pytest.fixture
def far():
    end = FarEnd()
    yield end
    end.close()


def watch_writers(monkeypatch):
    """The descriptors the running loop is asked to watch for writing."""
    loop = asyncio.get_running_loop()
    watched = []

    def add_writer(fd, callback, *args):
        watched.append(fd)
        return type(loop).add_writer(loop, fd, callback, *args)

    monkeypatch.setattr(loop, "add_writer", add_writer)
    return watched


HOLDS = [
    pytest.param("stopped", id="output_stopped"),
    pytest.param("full", id="output_full"),
]


def hold_output(far, hold):
    if hold == "stopped":
        far.stop_output()
    else:
        far.fill_output()


def release(far):
    far.resume_output()
    far.listen()


@pytest.mark.parametrize("hold", HOLDS)
async def test_a_frame_the_port_takes_later_goes_out_whole_once(far, monkeypatch, caplog, hold):
    caplog.set_level(logging.DEBUG)
    client = vorak.PyModbusClient(far.port, BAUD, 1)
    watched = watch_writers(monkeypatch)
    hold_output(far, hold)
    pending = client.get_finger_positions(1)
    assert watched, "the port took the whole frame at once"
    release(far)
    assert await asyncio.wait_for(pending, 5) == [2000, 2001, 2002, 2003, 2004, 2005]
    assert await asyncio.wait_for(client.get_voltage(1), 5) == 2024
    assert far.frames() == POSITIONS + VOLTAGE
    assert records(caplog, CTX, logging.WARNING) == []


BAUDRATE_TEXT = "read_holding_registers(address: 1001, count: 1)"


@pytest.mark.parametrize("hold, call, on_loop, failure", [
    pytest.param("stopped", lambda c: c.get_voltage(1), True, f"Error getting voltage level: {VOLTAGE_TEXT}",
                 id="output_stopped"),
    pytest.param("full", lambda c: c.get_voltage(1), True, f"Error getting voltage level: {VOLTAGE_TEXT}",
                 id="output_full"),
    # Two requests: the call runs on the line's worker, which writes the frame soon after the call.
    pytest.param("full", lambda c: c.get_serialport_cfg(1), False, f"Error getting serialport cfg: {BAUDRATE_TEXT}",
                 id="output_full_worker"),
])
async def test_time_up_before_the_frame_is_out_fails_and_leaves_nothing_on_the_line(far, monkeypatch, caplog, hold,
                                                                                    call, on_loop, failure):
    caplog.set_level(logging.DEBUG)
    client = vorak.PyModbusClient(far.port, BAUD, 1)
    watched = watch_writers(monkeypatch)
    hold_output(far, hold)
    pending = call(client)  # when full, part of the frame goes in...
    if on_loop:
        assert watched, "the port took the whole frame at once"
    else:
        await asyncio.sleep(0.05)  # the worker writes meanwhile (or, held up, later: nothing goes in)
    far.stop_output()  # ...and nothing more of any attempt
    with pytest.raises(RuntimeError, match=rf"^{re.escape(failure)} failed after 3 attempts$"):
        await pending
    text = failure.split(": ", 1)[1]
    assert records(caplog, CTX, logging.WARNING) == [f"{text} timeout, retry {i}/3" for i in range(3)]
    release(far)
    # Nothing of the request that failed reaches the device, before or glued to the next one; the
    # next request gets its own answer.
    assert await asyncio.wait_for(client.get_finger_positions(1), 5) == [2000, 2001, 2002, 2003, 2004, 2005]
    assert far.frames() == POSITIONS
