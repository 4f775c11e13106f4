"""A simulated Uvo sensor kit: speaks ZUVK frames (version 2, MsgType 12) over TCP or over a
pseudo-terminal, answers requests and streams sample packets.

    with SimKit("tcp", host="::1") as kit:          # or SimKit("pty"); kit.path is the port
        client = PyTcpClient("::1", kit.port)
        ...
        kit.stream(packets=100).result()             # 100 sample packets as fast as possible
        kit.stream(seconds=3, rate=1.0)              # the kit's highest real rate for 3 s

Every request frame from the application is answered with a message carrying its msg_id: one to
the dongle (module 2) by a DongleApp, one to a sensor (module 3) by a SensorApp. Every byte the
kit received is kept in order (`received()`), so tests can compare what was written byte for byte.

The kit runs its own asyncio loop on a thread; its methods may be called from any thread. The
ones that take time return a concurrent.futures.Future (`asyncio.wrap_future` to await it).
"""

from __future__ import annotations

import asyncio
import base64
import concurrent.futures
import errno
import fcntl
import os
import struct
import threading
import time
import termios
import tty
from dataclasses import dataclass

from .sim import crc16

MAGIC = b"ZUVK"
HEADER = MAGIC + b"\x02\x0c"  # header version 2, MsgType Uvo
APP, DONGLE, SENSOR = 1, 2, 3


def kit_frame(source: int, destination: int, payload: bytes) -> bytes:
    frame = HEADER + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return frame + struct.pack("<H", crc16(frame))


class FrameSplitter:
    """Cuts a byte stream into (source, destination, payload) frames; bytes that start no valid
    frame are skipped."""

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data: bytes) -> list[tuple[int, int, bytes]]:
        self._buf += data
        out = []
        while True:
            start = self._buf.find(HEADER)
            if start < 0:
                del self._buf[: max(0, len(self._buf) - len(HEADER) + 1)]
                return out
            del self._buf[:start]
            if len(self._buf) < 11:
                return out
            n = struct.unpack_from("<H", self._buf, 6)[0]
            if len(self._buf) < 13 + n:
                return out
            frame = bytes(self._buf[: 13 + n])
            if struct.unpack_from("<H", frame, 11 + n)[0] == crc16(frame[: 11 + n]):
                out.append((frame[8], frame[9], frame[11 : 11 + n]))
                del self._buf[: 13 + n]
            else:
                del self._buf[:1]


# -- protobuf, just what the kit needs ---------------------------------------------------------

def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb_uint(field: int, value: int) -> bytes:
    return varint(field << 3) + varint(value) if value else b""


def pb_bytes(field: int, data: bytes) -> bytes:
    return varint(field << 3 | 2) + varint(len(data)) + data


def msg_id_of(payload: bytes) -> int:
    """Field 1 (msg_id) of a request, 0 when absent or unreadable."""
    i = 0
    try:
        while i < len(payload):
            key, i = _read_varint(payload, i)
            wire = key & 7
            if wire == 0:
                value, i = _read_varint(payload, i)
                if key >> 3 == 1:
                    return value
            elif wire == 2:
                n, i = _read_varint(payload, i)
                i += n
            elif wire == 1:
                i += 8
            elif wire == 5:
                i += 4
            else:
                return 0
    except IndexError:
        pass
    return 0


def _read_varint(data: bytes, i: int) -> tuple[int, int]:
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, i
        shift += 7


# -- sample packets ----------------------------------------------------------------------------

def sample_bytes(kind: str, seq: int, n: int) -> bytes:
    """Deterministic sample bytes, different for every packet."""
    x = (seq * 2654435761 + sum(kind.encode())) & 0xFFFFFFFF
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 16 & 0xFF
    return bytes(out)


@dataclass(frozen=True)
class Kind:
    """One kind of sample packet: the SensorApp field carrying it and its shape."""

    name: str
    field: int            # SensorApp field number
    json_key: str         # its key in the decoded message's JSON text
    packets_per_s: float  # at the kit's highest real rate
    channels: int         # byte strings per packet (repeated bytes), 0 for the raw-bytes kinds
    chunk: int            # bytes per channel, or of the raw field

    def body(self, seq: int) -> bytes:
        data = sample_bytes(self.name, seq, max(1, self.channels) * self.chunk)
        if self.name == "afe":   # AfeData: seq_num 1, channel_adc_value 4
            return pb_uint(1, seq) + b"".join(pb_bytes(4, self.channel(seq, data, c)) for c in range(self.channels))
        if self.name == "flex":  # FlexData: seq_num 2, channel_adc_value 4
            return pb_uint(2, seq) + b"".join(pb_bytes(4, self.channel(seq, data, c)) for c in range(self.channels))
        if self.name == "imu":   # ImuData: seq_num 1, acc_raw_data 4, gyro_raw_data 6
            half = len(data) // 2
            return pb_uint(1, seq) + pb_bytes(4, data[:half]) + pb_bytes(6, data[half:])
        return pb_uint(1, seq) + pb_bytes(4, data)  # MagData: seq_num 1, mag_raw_data 4

    def channel(self, seq: int, data: bytes, c: int) -> bytes:
        return data[c * self.chunk : (c + 1) * self.chunk]

    def payload(self, seq: int) -> bytes:
        return pb_bytes(self.field, self.body(seq))

    def frame(self, seq: int) -> bytes:
        return kit_frame(SENSOR, APP, self.payload(seq))

    def expected_json(self, seq: int) -> dict:
        """The packet as the decoded message's JSON object under "Sensor2App"."""
        data = sample_bytes(self.name, seq, max(1, self.channels) * self.chunk)
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        seq_part = {"seqNum": seq} if seq else {}
        if self.channels:
            body = {**seq_part, "channelAdcValue": [b64(self.channel(seq, data, c)) for c in range(self.channels)]}
        elif self.name == "imu":
            half = len(data) // 2
            body = {**seq_part, "accRawData": b64(data[:half]), "gyroRawData": b64(data[half:])}
        else:
            body = {**seq_part, "magRawData": b64(data)}
        return {self.json_key: body}


# The kit at its highest real rates: AFE 8 channels at 2000 samples/s (24-bit samples, 10 per
# packet), IMU at 400 Hz, flex 6 channels at 200 Hz, magnetometer at 100 Hz (10 samples per packet,
# 16-bit x, y, z, two sensors' worth for the IMU).
KINDS = {
    "afe": Kind("afe", 20, "afeData", 200.0, 8, 30),
    "imu": Kind("imu", 10, "imuData", 40.0, 0, 120),
    "flex": Kind("flex", 22, "flexData", 20.0, 6, 20),
    "mag": Kind("mag", 12, "magData", 10.0, 0, 60),
}
PACKETS_PER_S = sum(k.packets_per_s for k in KINDS.values())
BYTES_PER_S = sum(k.packets_per_s * len(k.frame(1)) for k in KINDS.values())


def round_robin(kinds: list[str]):
    """An endless schedule taking each kind in proportion to its rate."""
    credit = {k: 0.0 for k in kinds}
    total = sum(KINDS[k].packets_per_s for k in kinds)
    while True:
        for k in kinds:
            credit[k] += KINDS[k].packets_per_s / total
        k = max(kinds, key=lambda name: credit[name])
        credit[k] -= 1.0
        yield k


def _unread(fd: int) -> int:
    """Bytes waiting in the tty's input queue."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


class SimKit:
    """One kit on `transport` "tcp" (a server on `host`, 127.0.0.1 or ::1) or "pty"."""

    def __init__(self, transport: str = "tcp", host: str = "127.0.0.1", port: int = 0, answer: bool = True):
        if transport not in ("tcp", "pty"):
            raise ValueError(transport)
        self.transport = transport
        self.host = host
        self.answer = answer
        self.port = port   # tcp; 0: any free port
        self.path = ""     # pty
        self.sent = {k: 0 for k in KINDS}  # sample packets sent per kind; seq numbers start at 1
        self._received = bytearray()
        self._requests: list[tuple[int, int, bytes]] = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._server: asyncio.AbstractServer | None = None
        self._writers: list[asyncio.StreamWriter] = []
        self._connected = 0
        self._master = -1
        self._slave = -1
        self._out = bytearray()
        self._splitter = FrameSplitter()  # pty: one byte stream for the kit's life

    # -- life ------------------------------------------------------------------------------------

    def start(self) -> SimKit:
        self._thread.start()
        self._call(self._start()).result(10)
        return self

    def stop(self) -> None:
        if self._thread.is_alive():
            self._call(self._stop()).result(10)
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
        self._loop.close()

    def __enter__(self) -> SimKit:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- what the kit saw --------------------------------------------------------------------------

    def received(self) -> bytes:
        with self._lock:
            return bytes(self._received)

    def requests(self) -> list[tuple[int, int, bytes]]:
        """Request frames received: (source, destination, payload)."""
        with self._lock:
            return list(self._requests)

    def connections(self) -> int:
        """TCP connections accepted so far."""
        return self._connected

    # -- what the kit does -------------------------------------------------------------------------

    def send(self, data: bytes, pieces: int = 1, pause: float = 0.0) -> concurrent.futures.Future:
        """Writes raw bytes, cut into `pieces` writes `pause` seconds apart."""
        return self._call(self._send_pieces(data, pieces, pause))

    def stream(self, packets: int | None = None, seconds: float | None = None, rate: float | None = None,
               kinds: list[str] | None = None) -> concurrent.futures.Future:
        """Sends sample packets of `kinds` (all by default) in proportion to their real rates:
        `packets` of them, or for `seconds`. `rate` scales the kit's highest real rate (1.0 is that
        rate); None sends as fast as the link takes them. The future gives the packets sent per
        kind."""
        return self._call(self._stream(packets, seconds, rate, kinds or list(KINDS)))

    def close_peer(self) -> concurrent.futures.Future:
        """TCP: closes every connection. Pty: the port vanishes (its master side closes)."""
        return self._call(self._close_peer())

    # -- inside the kit's loop ----------------------------------------------------------------------

    def _call(self, coro) -> concurrent.futures.Future:
        return asyncio.run_coroutine_threadsafe(coro, self._loop)

    async def _start(self) -> None:
        if self.transport == "tcp":
            self._server = await asyncio.start_server(self._serve, self.host, self.port)
            self.port = self._server.sockets[0].getsockname()[1]
        else:
            self._master, self._slave = os.openpty()
            tty.setraw(self._master)
            tty.setraw(self._slave)  # kept open: the master side then never reads EIO
            self.path = os.ttyname(self._slave)
            os.set_blocking(self._master, False)
            self._loop.add_reader(self._master, self._pty_readable)

    async def _stop(self) -> None:
        await self._close_peer()
        if self._server:
            self._server.close()
            await self._server.wait_closed()
        if self._slave >= 0:
            os.close(self._slave)
            self._slave = -1

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._connected += 1
        self._writers.append(writer)
        splitter = FrameSplitter()
        try:
            while data := await reader.read(65536):
                self._on_data(data, splitter)
        except (ConnectionError, OSError):
            pass
        finally:
            if writer in self._writers:
                self._writers.remove(writer)
                writer.close()

    def _pty_readable(self) -> None:
        try:
            data = os.read(self._master, 65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self._on_data(data, self._splitter)

    def _on_data(self, data: bytes, splitter: FrameSplitter) -> None:
        with self._lock:
            self._received += data
        for source, destination, payload in splitter.feed(data):
            with self._lock:
                self._requests.append((source, destination, payload))
            if self.answer and source == APP and destination in (DONGLE, SENSOR):
                # DongleApp / SensorApp with the request's msg_id
                self._write(kit_frame(destination, APP, pb_uint(1, msg_id_of(payload))))

    def _write(self, data: bytes) -> None:
        if self.transport == "tcp":
            for w in list(self._writers):
                w.write(data)
            return
        if self._master < 0:
            return
        self._out += data
        self._flush()

    def _flush(self) -> None:
        while self._out and self._master >= 0:
            try:
                n = os.write(self._master, self._out)
            except BlockingIOError:
                n = 0
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                self._out.clear()
                return
            if n == 0:
                self._loop.add_writer(self._master, self._flush)
                return
            del self._out[:n]
        if self._master >= 0:
            self._loop.remove_writer(self._master)

    async def _drain(self) -> None:
        if self.transport == "tcp":
            for w in list(self._writers):
                try:
                    await w.drain()
                except (ConnectionError, OSError):
                    pass
        else:
            while self._out and self._master >= 0:
                await asyncio.sleep(0.001)

    async def _wait_peer(self) -> None:
        """A TCP client's connect may complete before this loop has taken the connection in."""
        for _ in range(10000):
            if self.transport == "pty" or self._writers:
                return
            await asyncio.sleep(0.001)
        raise TimeoutError("no client connected to the kit")

    async def _send_pieces(self, data: bytes, pieces: int, pause: float) -> None:
        await self._wait_peer()
        step = max(1, -(-len(data) // pieces))
        for i in range(0, len(data), step):
            if i and pause:
                await asyncio.sleep(pause)
            self._write(data[i : i + step])
            await self._drain()

    async def _stream(self, packets, seconds, rate, kinds) -> dict[str, int]:
        await self._wait_peer()
        sent = {k: 0 for k in kinds}
        schedule = round_robin(kinds)
        total_rate = sum(KINDS[k].packets_per_s for k in kinds) * (rate or 0)
        start = time.monotonic()
        count = 0
        while packets is None or count < packets:
            elapsed = time.monotonic() - start
            if seconds is not None and elapsed >= seconds:
                break
            target = int(elapsed * total_rate) + 1 if rate else count + 64
            if packets is not None:
                target = min(target, packets)
            batch = bytearray()
            while count < target:
                k = next(schedule)
                self.sent[k] += 1
                sent[k] += 1
                batch += KINDS[k].frame(self.sent[k])
                count += 1
            if batch:
                self._write(bytes(batch))
                await self._drain()
            await asyncio.sleep(0.005 if rate else 0)
        return sent

    async def _close_peer(self) -> None:
        # A pty's hangup drops what the other side has not read yet: the port vanishes once what
        # the kit wrote has been taken.
        for _ in range(5000):
            if self._slave < 0 or self._master < 0 or not self._out and _unread(self._slave) == 0:
                break
            await asyncio.sleep(0.001)
        for w in list(self._writers):
            self._writers.remove(w)
            w.close()
        if self._master >= 0:
            self._loop.remove_reader(self._master)
            self._loop.remove_writer(self._master)
            os.close(self._master)
            self._master = -1
