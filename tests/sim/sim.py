"""A simulated hand line: a pymodbus RTU slave on a pseudo-terminal, behind a relay that records
every request and injects faults into the replies.

    with SimHand(V1Hand()) as sim:
        client = PyModbusClient(sim.port, 115200, 1)
        sim.inject(Fault.silence())          # the next request gets no reply

The relay answers one request at a time, as a device on an RS-485 line does: a delayed reply
delays the requests queued behind it. Requests to slave ids that no model has stay unanswered.

Writing 1 to register 900 puts a hand into update mode: the line then carries its bootloader (V2
hands, at 460800 bit/s) or its motor board's protobuf update exchange (V1 hands, at 115200) until
the update ends, and the hand speaks Modbus again (see `dfu`). In update mode the hand hears only
its own rate, as a UART does: bytes that cross the line while the port is set to another rate
arrive garbled, both ways (as zero bytes here: a line read at the wrong rate gives breaks and
framing errors). In Modbus mode it takes whatever rate the client chose.

    sim.inject_dfu(DfuFault.bad_crc())   # the next update fails at its end
    ...
    sim.updates[-1].image                # the firmware the hand took
"""

from __future__ import annotations

import asyncio
import collections
import fcntl
import logging
import os
import select
import signal
import struct
import sys
import threading
import time
import tty
from dataclasses import dataclass

from pymodbus.constants import ExcCodes
from pymodbus.framer import FramerType
from pymodbus.server import ModbusSerialServer
from pymodbus.simulator import DataType, SimData, SimDevice

from .dfu import DfuFault, UpdateRecord, updater_for
from .models import HandModel

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

_REPLY_WAIT = 1.0  # how long the relay waits for the slave's reply
_TCGETS2 = 0x802C542A  # struct termios2: c_ospeed at byte 40


def _crc16_table() -> list[int]:
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC16 = _crc16_table()


def crc16(data: bytes, crc: int = 0xFFFF) -> int:
    """CRC-16/MODBUS (table-driven: the simulated kit checksums every frame it streams); `crc`, the
    CRC of the bytes before `data`, goes on from there."""
    table = _CRC16
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def with_crc(frame: bytes) -> bytes:
    return frame + struct.pack("<H", crc16(frame))


@dataclass(frozen=True)
class Fault:
    """What happens to the reply of one request."""

    kind: str
    delay: float = 0.0
    code: int = 2
    noise: bytes = b"\x00\xff"
    cut: int = 3

    @staticmethod
    def silence() -> Fault:
        return Fault("silence")

    @staticmethod
    def late(delay: float) -> Fault:
        return Fault("late", delay=delay)

    @staticmethod
    def garbage(noise: bytes = b"\x00\xff\x01\x03") -> Fault:
        return Fault("garbage", noise=noise)

    @staticmethod
    def truncated(cut: int = 3) -> Fault:
        return Fault("truncated", cut=cut)

    @staticmethod
    def corrupt() -> Fault:
        """The whole reply with a bit flipped in its CRC."""
        return Fault("corrupt")

    @staticmethod
    def exception(code: int = 2) -> Fault:
        return Fault("exception", code=code)


def stop_on_sigterm() -> None:
    """SIGTERM ends the process as Ctrl-C does, through the teardown of its `with` and `finally`
    blocks. A command line installs it before it prints the line to connect to, since whoever reads
    that line may stop it at once. Both signals are let through whatever mask it inherited (a test
    run or a service manager that blocks them)."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})


def serve_until_stopped() -> None:
    """Blocks a simulator's command line until SIGTERM or Ctrl-C; its `with` block then tears it down.
    Short sleeps, not signal.pause(): a signal that lands just before the wait is handled at the
    next wake-up instead of leaving the process paused for good."""
    stop_on_sigterm()
    try:
        while True:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass


def _raw_pty() -> tuple[int, int, str]:
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    name = os.ttyname(slave)
    return master, slave, name


def _request_length(buf: bytes) -> int | None:
    """Length of the request at the start of `buf`, None while unknown, 0 for a byte to drop."""
    if len(buf) < 2:
        return None
    if buf[1] in (3, 4, 6):
        return 8
    if buf[1] == 16:
        if len(buf) < 7:
            return None
        # As a slave checks it: 1 to 123 registers, two bytes each. Noise (what an update left on the
        # line) rarely passes, so it cannot keep a request behind it waiting for bytes that never come.
        count = struct.unpack(">H", buf[4:6])[0]
        return 9 + buf[6] if 1 <= count <= 123 and buf[6] == 2 * count else 0
    return 0


def _reply_length(request: bytes, head: bytes) -> int | None:
    if len(head) < 2:
        return None
    if head[1] & 0x80:
        return 5
    if request[1] in (3, 4):
        return 5 + 2 * struct.unpack(">H", request[4:6])[0]
    return 8


class SimHand:
    """One serial line with the hands of `models` (a model or a list of them) on it."""

    def __init__(self, models: HandModel | list[HandModel], processing: float = 0.0):
        self.models = models if isinstance(models, list) else [models]
        self.processing = processing
        self.frames: list[bytes] = []
        self._faults: collections.deque[Fault] = collections.deque()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: ModbusSerialServer | None = None
        self._fds: list[int] = []
        self.port = ""
        # Called with each request frame on the relay's thread before it is answered.
        self.on_request = None
        self.speeds: list[int] = []  # the port's rate as each request of `frames` arrived
        # Called with the update's record on the relay's thread when the hand has taken a data chunk,
        # before it answers: what the hook does happens before the host can send the next chunk.
        self.on_chunk = None
        # Firmware updates, oldest first; the relay serves one at a time. `on_update_end` is called
        # with each one's record once it has ended, on the relay's thread.
        self.updates: list[UpdateRecord] = []
        self.on_update_end = None
        self._dfu_faults: collections.deque[DfuFault] = collections.deque()
        self._updater = None
        self._updating = None
        self._outbox = bytearray()  # what the hand has sent and the line has not taken yet

    # -- control -----------------------------------------------------------------------------

    def inject(self, *faults: Fault) -> None:
        """Applies the faults to the next addressed requests, one each, in order."""
        with self._lock:
            self._faults.extend(faults)

    def inject_dfu(self, *faults: DfuFault) -> None:
        """Applies the faults to the next updates, one each, in order. A fault that a hand on the line
        cannot play (any of them may be the next to update) is refused with ValueError, and none of
        the faults is queued."""
        for fault in faults:
            for model in self.models:
                why = fault.refusal(model.UPDATE_PROTOCOL)
                if why:
                    raise ValueError(f"DfuFault.{fault.kind} cannot be played by {type(model).__name__} "
                                     f"(slave {model.slave_id}), which updates through its {model.UPDATE_PROTOCOL}: "
                                     f"{why}")
        with self._lock:
            self._dfu_faults.extend(faults)

    def requests(self) -> list[bytes]:
        """Every request frame received, CRC included, in order."""
        with self._lock:
            return list(self.frames)

    def request_speeds(self) -> list[int]:
        """The port's rate as each request of `requests()` arrived."""
        with self._lock:
            return list(self.speeds)

    def updating(self) -> UpdateRecord | None:
        """The record of the update the hand is in, from its first update byte until the hand has
        decided to end it (before its last answer goes out)."""
        updater = self._updater
        return updater.record if updater is not None and updater.record.line_speed and not updater.done else None

    def clear(self) -> None:
        with self._lock:
            self.frames.clear()
            self.speeds.clear()

    def model(self, slave_id: int) -> HandModel | None:
        return next((m for m in self.models if m.slave_id == slave_id), None)

    def start(self) -> str:
        # pymodbus knows each hand by the id it had at the start; a hand given a new id after a
        # reboot is reached by rewriting the address of its frames.
        self._device_ids = {id(m): m.slave_id for m in self.models}
        self._client_master, client_slave, self.port = _raw_pty()
        os.set_blocking(self._client_master, False)  # see _send
        self._client_slave = client_slave
        self._server_master, server_slave, server_name = _raw_pty()
        self._fds = [self._client_master, client_slave, self._server_master, server_slave]
        started = threading.Event()
        self._threads = [
            threading.Thread(target=self._serve, args=(server_name, started), daemon=True),
            threading.Thread(target=self._relay, daemon=True),
        ]
        self._threads[0].start()
        if not started.wait(10):
            raise RuntimeError("the simulated hand's server did not start")
        self._threads[1].start()
        return self.port

    def stop(self) -> None:
        self._stop.set()
        if self._loop and self._server:
            asyncio.run_coroutine_threadsafe(self._server.shutdown(), self._loop).result(5)
            self._loop.call_soon_threadsafe(self._loop.stop)
        for t in self._threads:
            t.join(5)
        for fd in self._fds:
            os.close(fd)
        self._fds = []

    def __enter__(self) -> SimHand:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- the slave: pymodbus on the inner pty ------------------------------------------------

    def _device(self, model: HandModel) -> SimDevice:
        async def action(function, start, address, count, registers, values):
            with self._lock:
                if values is None:
                    words = model.read(function, address, count)
                    if isinstance(words, int):
                        return ExcCodes(words)
                    registers[address - start : address - start + count] = words
                    return None
                code = model.write(address, list(values))
                return ExcCodes(code) if code else None

        bits = [SimData(0, datatype=DataType.BITS, values=False)]
        regs = [SimData(0, count=65535, datatype=DataType.REGISTERS, values=0)]
        return SimDevice(model.slave_id, simdata=(bits, bits, regs, list(regs)), action=action)

    def _serve(self, server_name: str, started: threading.Event) -> None:
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)

        async def begin():
            self._server = ModbusSerialServer(
                [self._device(m) for m in self.models], framer=FramerType.RTU, port=server_name, baudrate=115200
            )
            await self._server.serve_forever(background=True)
            started.set()

        self._loop.run_until_complete(begin())
        self._loop.run_forever()
        self._loop.close()

    # -- the relay between the client's pty and the slave ------------------------------------

    def _read(self, fd: int, timeout: float) -> bytes:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return b""
        try:
            return os.read(fd, 4096)
        except OSError:
            return b""

    def _relay(self) -> None:
        buf = b""
        while not self._stop.is_set():
            self._flush_outbox()
            if self._updater is not None and not self._updater.reading:
                self._stop.wait(0.02)  # the hand takes nothing: the host's writes back up
                data = b""
            else:
                data = self._read(self._client_master, 0.02)
            self._host_let_go()
            if self._updater is not None:
                if data:
                    self._update(data)
                if self._updater is not None:
                    for _, chunk in self._updater.tick():
                        self._send(chunk)
                continue
            buf += data
            while (n := _request_length(buf)) is not None:
                if n and len(buf) < n:
                    break
                if n == 0 or crc16(buf[: n - 2]) != struct.unpack("<H", buf[n - 2 : n])[0]:
                    buf = buf[1:]  # noise: look for a request at the next byte
                    continue
                frame, buf = buf[:n], buf[n:]
                self._answer(frame)
                if self._updater is not None:
                    rest, buf = buf, b""
                    if rest:
                        self._update(rest)
                    break

    def _answer(self, request: bytes) -> None:
        speed = self.line_speed()
        with self._lock:
            self.frames.append(request)
            self.speeds.append(speed)
            model = self.model(request[0])
            addressed = model is not None
            fault = self._faults.popleft() if addressed and self._faults else None
        if self.on_request:
            self.on_request(request)
        if not addressed:
            return
        if self.processing:
            time.sleep(self.processing)
        if fault and fault.kind == "exception":
            reply = with_crc(bytes([request[0], request[1] | 0x80, fault.code]))
        else:
            reply = self._ask_slave(request, self._device_ids[id(model)])
        if fault is None or not reply:
            self._send(reply)
        elif fault.kind == "late":
            time.sleep(fault.delay)
            self._send(reply)
        elif fault.kind == "garbage":
            self._send(fault.noise + reply)
        elif fault.kind == "truncated":
            self._send(reply[: max(0, len(reply) - fault.cut)])
        elif fault.kind == "corrupt":
            self._send(reply[:-1] + bytes([reply[-1] ^ 0x01]))
        elif fault.kind == "exception":
            self._send(reply)
        if model.in_update_mode and self._updater is None:
            with self._lock:
                dfu_fault = self._dfu_faults.popleft() if self._dfu_faults else None
                self._updater = updater_for(model, dfu_fault)
                self._updating = model
                self.updates.append(self._updater.record)

    # -- update mode ---------------------------------------------------------------------------

    def line_speed(self) -> int:
        """The rate the port is set to now (whoever set it last)."""
        termios2 = fcntl.ioctl(self._client_slave, _TCGETS2, bytes(44))
        return struct.unpack_from("I", termios2, 40)[0]

    def _update(self, data: bytes) -> None:
        updater = self._updater
        speed = self.line_speed()
        if not updater.record.line_speed:
            updater.record.line_speed = speed
        if speed != updater.RATE:
            data = bytes(len(data))
        chunks = len(updater.record.chunks)
        writes = updater.feed(data)
        if self.on_chunk and len(updater.record.chunks) > chunks:
            self.on_chunk(updater.record)
        for pause, chunk in writes:
            if pause and not self._pause(pause):
                return
            self._send(chunk)
        if updater.done:
            self._update_ended()

    def _pause(self, seconds: float) -> bool:
        """Waits before an answer; False when the hand reset meanwhile or the simulator stops."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            if self._stop.wait(min(left, 0.02)) or self._host_let_go():
                return False
        return True

    def _host_let_go(self) -> bool:
        """A hand stuck in update mode (`DfuFault.loops`) resets into its old firmware once the host
        has let go of the line (the port is back at another rate): it drops what it was still
        sending, reads again and speaks Modbus. True when that happened now."""
        updater = self._updater
        if updater is None or updater.fault is None or not updater.fault.loops:
            return False
        speed = updater.record.line_speed
        if not speed or self.line_speed() == speed:
            return False
        updater.line_left()
        self._outbox.clear()
        self._update_ended()
        return True

    def _update_ended(self) -> None:
        updater = self._updater
        with self._lock:
            model = self._updating
            model.in_update_mode = False
            if updater.record.image is not None:
                model.firmware = updater.record.image
                model.reboots += 1
            self._updater = self._updating = None
        if self.on_update_end:
            self.on_update_end(updater.record)

    def _ask_slave(self, request: bytes, device_id: int) -> bytes:
        line_id = request[0]
        if device_id != line_id:
            request = with_crc(bytes([device_id]) + request[1:-2])
        os.write(self._server_master, request)
        reply = b""
        deadline = time.monotonic() + _REPLY_WAIT
        while time.monotonic() < deadline:
            n = _reply_length(request, reply)
            if n is not None and len(reply) >= n:
                reply = reply[:n]
                return reply if device_id == line_id else with_crc(bytes([line_id]) + reply[1:-2])
            reply += self._read(self._server_master, max(0.0, deadline - time.monotonic()))
        return b""

    def _send(self, data: bytes) -> None:
        updater = self._updater
        if updater is not None and data and self.line_speed() != updater.RATE:
            data = bytes(len(data))
        self._outbox += data
        self._flush_outbox()

    def _flush_outbox(self) -> None:
        """Writes what the line takes now. The rest waits for the relay's next turn, so that a host
        that reads nothing never keeps the relay from its own work."""
        while self._outbox:
            try:
                n = os.write(self._client_master, self._outbox)
            except BlockingIOError:
                return
            except OSError:
                self._outbox.clear()
                return
            del self._outbox[:n]


class PymodbusSlave:
    """An unmodified pymodbus RTU slave on a pty, serving `holding` and `input` registers
    ({address: value}) for one slave id: what a conformance run talks to."""

    def __init__(self, slave_id: int, holding: dict[int, int], input: dict[int, int]):
        def block(regs: dict[int, int]) -> list[SimData]:
            return [SimData(a, values=v, datatype=DataType.REGISTERS) for a, v in sorted(regs.items())]

        bits = [SimData(0, datatype=DataType.BITS, values=False)]
        self.device = SimDevice(slave_id, simdata=(bits, list(bits), block(holding), block(input)))
        self._loop = asyncio.new_event_loop()
        self._thread: threading.Thread | None = None
        self._server: ModbusSerialServer | None = None
        self._fds: list[int] = []
        self.port = ""

    def read_holding(self, address: int, count: int) -> list[int]:
        """The slave's holding registers, read through its own datastore."""
        server = self._server

        async def read():
            return await server.context.async_getValues(self.device.id, 3, address, count)

        return asyncio.run_coroutine_threadsafe(read(), self._loop).result(5)

    def __enter__(self) -> PymodbusSlave:
        master, slave, self.port = _raw_pty()
        server_master, server_slave, server_name = _raw_pty()
        # Two ptys joined back to back: the client's side and the slave's side.
        self._fds = [master, slave, server_master, server_slave]
        started = threading.Event()

        def serve():
            asyncio.set_event_loop(self._loop)

            async def begin():
                self._server = ModbusSerialServer([self.device], framer=FramerType.RTU, port=server_name,
                                                  baudrate=115200)
                await self._server.serve_forever(background=True)
                started.set()

            self._loop.run_until_complete(begin())
            self._loop.run_forever()

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        if not started.wait(10):
            raise RuntimeError("the pymodbus slave did not start")
        self._stop = threading.Event()
        self._pumps = [threading.Thread(target=self._pump, args=(a, b), daemon=True)
                       for a, b in ((master, server_master), (server_master, master))]
        for t in self._pumps:
            t.start()
        return self

    def _pump(self, src: int, dst: int) -> None:
        while not self._stop.is_set():
            ready, _, _ = select.select([src], [], [], 0.02)
            if ready:
                try:
                    os.write(dst, os.read(src, 4096))
                except OSError:
                    return

    def __exit__(self, *exc) -> None:
        self._stop.set()
        for t in self._pumps:
            t.join(5)
        asyncio.run_coroutine_threadsafe(self._server.shutdown(), self._loop).result(5)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        for fd in self._fds:
            os.close(fd)
