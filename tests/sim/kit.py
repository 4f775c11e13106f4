"""A simulated Uvo sensor kit (a dongle and an 8-channel EEG sensor with IMU, magnetometer and flex
sensors): speaks ZUVK frames (version 2, MsgType 12) over TCP or over a pseudo-terminal, answers
every request the kit's way and streams sample packets.

    with SimKit("pty") as kit:                       # or SimKit("tcp", host="::1"); kit.port
        device = PyUvoDevice(kit.path, 921600)
        ...
        await device.set_afe_config(AfeSampleRate.AFE_SR_500, 0x0F)   # the kit's next AFE packets
        await device.start_sensor_data_stream()      # streams at the configured rates until stopped
        kit.stream(packets=100).result()             # or: 100 sample packets as fast as possible
        kit.stream(seconds=3, rate=1.0)              # the configured rates for 3 s

Answers (all from the module the request went to, with the request's msg_id):
- dongle (module 2): CONFIG_GET gives its DeviceInfo and DeviceSetupInfo, PAIR_GET the paired
  sensor's setup record, PAIR_STAT "PAIRED"; each with error "SUCCESS".
- sensor (module 3): GET_DEVICE_INFO gives its DeviceInfo; GET_SENSOR_CONFIG the IMU, magnetometer,
  AFE and flex configuration responses; START_DATA_STREAM / STOP_DATA_STREAM start and stop the
  stream; a flex, AFE or IMU configuration is applied and answered with its response (error
  "CONFIG_ERR_PARAMETER" and the configuration kept for a rate code that names no rate).
- anything else: a message holding only the msg_id.

Samples are smooth signals plus a little deterministic noise, the same for the same sequence
number and configuration, so tests can compute what the kit sent (`Kind.expected_json`). Every byte
the kit received is kept in order (`received()`), every request frame too (`requests()`), and
`request_fields()` reads each request's fields by the kit's schema (`src/proto/schema`, through
protoc and the protobuf runtime), so a test sees every field a request carries, a new one's too,
without code here for it.

The kit runs its own asyncio loop on a thread; its methods may be called from any thread. The ones
that take time return a concurrent.futures.Future (`asyncio.wrap_future` to await it).

    python -m tests.sim.kit        # a kit on a pty until interrupted; prints the port to open
    python -m tests.sim.kit --tcp [--host ::1] [--port 5000]
                                   # a kit listening on loopback; prints its address and port
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import concurrent.futures
import dataclasses
import errno
import fcntl
import functools
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
import termios
import tty
from dataclasses import dataclass
from pathlib import Path

from .sim import crc16, serve_until_stopped, stop_on_sigterm

MAGIC = b"ZUVK"
HEADER = MAGIC + b"\x02\x0c"  # header version 2, MsgType Uvo
APP, DONGLE, SENSOR = 1, 2, 3
UV_PER_COUNT = 2.42 / 8388607 / 6 * 1e6  # the AFE's scale


def kit_head(source: int, destination: int, length: int) -> bytes:
    """A kit frame's header, for a payload of `length` bytes."""
    return HEADER + struct.pack("<H", length) + bytes([source, destination, 0])


def kit_frame(source: int, destination: int, payload: bytes) -> bytes:
    frame = kit_head(source, destination, len(payload)) + payload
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
    n &= (1 << 64) - 1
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


def pb_text(field: int, text: str) -> bytes:
    return pb_bytes(field, text.encode()) if text else b""


def pb_float(field: int, value: float) -> bytes:
    return varint(field << 3 | 5) + struct.pack("<f", value) if value else b""


def pb_fields(payload: bytes) -> dict[int, list]:
    """The fields of a message: number -> values in order (ints for varints, bytes for
    length-delimited ones). Unreadable input gives what was read before it."""
    out: dict[int, list] = {}
    i = 0
    try:
        while i < len(payload):
            key, i = _read_varint(payload, i)
            wire = key & 7
            if wire == 0:
                value, i = _read_varint(payload, i)
            elif wire == 2:
                n, i = _read_varint(payload, i)
                value, i = payload[i : i + n], i + n
            elif wire == 1:
                value, i = payload[i : i + 8], i + 8
            elif wire == 5:
                value, i = payload[i : i + 4], i + 4
            else:
                break
            out.setdefault(key >> 3, []).append(value)
    except IndexError:
        pass
    return out


def msg_id_of(payload: bytes) -> int:
    """Field 1 (msg_id) of a request, 0 when absent or unreadable."""
    value = pb_fields(payload).get(1, [0])[-1]
    return value if isinstance(value, int) else 0


SCHEMA = Path(__file__).resolve().parents[2] / "src" / "proto" / "schema"
REQUEST_TYPES = {DONGLE: "AppDongle", SENSOR: "AppSensor"}  # the message a request to each module holds


@functools.cache
def _request_classes() -> dict:
    """The request messages of the kit's schema, compiled by protoc (read once, on first use, so
    the command line needs neither protoc nor the protobuf runtime)."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "uvo_proto.desc")
        subprocess.run(["protoc", f"-I{SCHEMA}", "--include_imports", f"--descriptor_set_out={out}", "uvo_proto.proto"],
                       check=True, capture_output=True)
        files = descriptor_pb2.FileDescriptorSet.FromString(Path(out).read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return {module: message_factory.GetMessageClass(pool.FindMessageTypeByName(f"qz.uvo_proto.{name}"))
            for module, name in REQUEST_TYPES.items()}


def request_fields(destination: int, payload: bytes) -> dict | None:
    """A request's fields by name as the kit's schema reads them: enumeration values by name,
    sub-messages as dicts, fields left at their default left out (proto3 does not send them).
    None for a frame to no module that takes requests, or a payload that does not decode."""
    from google.protobuf import json_format
    from google.protobuf.message import DecodeError

    message = _request_classes().get(destination)
    if message is None:
        return None
    try:
        return json_format.MessageToDict(message.FromString(payload), preserving_proto_field_name=True)
    except DecodeError:
        return None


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

_NOISE = [random.Random(7).uniform(-1.0, 1.0) for _ in range(4093)]


def _noise(seq: int, i: int, k: int = 0) -> float:
    """Deterministic noise in [-1, 1) for a sample."""
    return _NOISE[(seq * 7919 + i * 104729 + k * 1299709) % 4093]


def _i16(v: float) -> int:
    return max(-32768, min(32767, int(round(v))))


@dataclass(frozen=True)
class Kind:
    """One kind of sample packet: the SensorApp field carrying it, its shape and its rate."""

    name: str
    field: int            # SensorApp field number
    json_key: str         # its key in the decoded message's JSON text
    hz: float             # samples per second (per channel)
    per_packet: int = 10  # samples per packet (per channel)
    channels: int = 1     # AFE: channels streamed (one byte string each)

    @property
    def packets_per_s(self) -> float:
        return self.hz / self.per_packet

    def times(self, seq: int) -> list[float]:
        """The sampling times of packet `seq` (numbered from 1), in seconds."""
        first = (seq - 1) * self.per_packet
        return [(first + i) / self.hz if self.hz else 0.0 for i in range(self.per_packet)]

    def samples(self, seq: int):
        """AFE: microvolts per channel; IMU: (acc, gyro) triples; mag: triples; flex: 6-tuples."""
        ts = self.times(seq)
        if self.name == "afe":
            # alpha-like rhythms of 6 to 13 Hz, 20 to 55 uV, with a little noise
            return [[(20 + 5 * c) * math.sin(2 * math.pi * (6 + c) * t + c) + 3 * _noise(seq, i, c)
                     for i, t in enumerate(ts)] for c in range(self.channels)]
        if self.name == "imu":
            # the sensor turning slowly: gravity (1 g = 16384) moving between the axes, 16.4 per deg/s
            out = []
            for i, t in enumerate(ts):
                a, b = 2 * math.pi * 0.25 * t, 2 * math.pi * 0.1 * t
                acc = (16384 * math.sin(a) * math.cos(b), 16384 * math.sin(b), 16384 * math.cos(a) * math.cos(b))
                gyro = (16.4 * 90 * math.cos(a), 16.4 * 36 * math.cos(b), 40 * _noise(seq, i))
                out.append(tuple(_i16(v + 30 * _noise(seq, i, k)) for k, v in enumerate(acc + gyro)))
            return out
        if self.name == "mag":
            return [tuple(_i16(v) for v in (300 * math.cos(2 * math.pi * 0.1 * t), 300 * math.sin(2 * math.pi * 0.1 * t),
                                             -400 + 5 * _noise(seq, i))) for i, t in enumerate(ts)]
        # flex: six fingers bending one after the other, 0 to 1000
        return [tuple(_i16(500 - 500 * math.cos(2 * math.pi * 0.5 * t - k * 0.6)) for k in range(6)) for t in ts]

    def raw(self, seq: int) -> list[bytes]:
        """The packet's byte strings: AFE one per channel (24-bit big-endian counts); IMU the
        accelerometer's and the gyroscope's x, y, z (int16 little-endian); mag its x, y, z; flex
        one string of records of six int16."""
        values = self.samples(seq)
        if self.name == "afe":
            return [b"".join((round(uv / UV_PER_COUNT) & 0xFFFFFF).to_bytes(3, "big") for uv in channel)
                    for channel in values]
        if self.name == "imu":
            return [b"".join(struct.pack("<3h", *v[:3]) for v in values),
                    b"".join(struct.pack("<3h", *v[3:]) for v in values)]
        return [b"".join(struct.pack(f"<{len(v)}h", *v) for v in values)]

    def body(self, seq: int) -> bytes:
        raw = self.raw(seq)
        if self.name == "afe":   # AfeData: seq_num 1, channel_adc_value 4
            return pb_uint(1, seq) + b"".join(pb_bytes(4, c) for c in raw)
        if self.name == "flex":  # FlexData: seq_num 2, channel_adc_value 4
            return pb_uint(2, seq) + pb_bytes(4, raw[0])
        if self.name == "imu":   # ImuData: seq_num 1, acc_raw_data 4, gyro_raw_data 6
            return pb_uint(1, seq) + pb_bytes(4, raw[0]) + pb_bytes(6, raw[1])
        return pb_uint(1, seq) + pb_bytes(4, raw[0])  # MagData: seq_num 1, mag_raw_data 4

    def payload(self, seq: int) -> bytes:
        return pb_bytes(self.field, self.body(seq))

    def frame(self, seq: int) -> bytes:
        return kit_frame(SENSOR, APP, self.payload(seq))

    def expected_json(self, seq: int) -> dict:
        """The packet as the decoded message's JSON object under "Sensor2App"."""
        raw = self.raw(seq)
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        seq_part = {"seqNum": seq} if seq else {}
        if self.name in ("afe", "flex"):
            body = {**seq_part, "channelAdcValue": [b64(c) for c in raw]}
        elif self.name == "imu":
            body = {**seq_part, "accRawData": b64(raw[0]), "gyroRawData": b64(raw[1])}
        else:
            body = {**seq_part, "magRawData": b64(raw[0])}
        return {self.json_key: body}


# The kit at its highest rates: AFE 8 channels at 2000 samples/s, IMU at 400 Hz, flex at 200 Hz,
# magnetometer at 100 Hz; 10 samples per packet each.
KINDS = {
    "afe": Kind("afe", 20, "afeData", 2000.0, channels=8),
    "imu": Kind("imu", 10, "imuData", 400.0),
    "flex": Kind("flex", 22, "flexData", 200.0),
    "mag": Kind("mag", 12, "magData", 100.0),
}
PACKETS_PER_S = sum(k.packets_per_s for k in KINDS.values())
BYTES_PER_S = sum(k.packets_per_s * len(k.frame(1)) for k in KINDS.values())

# Rate codes of the configuration requests -> samples per second (None: the code names no rate).
AFE_RATES = {1: 0.0, 2: 125.0, 3: 250.0, 4: 500.0, 5: 1000.0, 6: 2000.0}   # AfeSampleRate
IMU_RATES = {1: 0.0, 2: 25.0, 3: 50.0, 4: 100.0, 5: 400.0}                 # UvoImuSampleRate
FLEX_RATES = {1: 0.0, 2: 25.0, 3: 50.0, 4: 100.0, 5: 200.0}                # SamplingRate
CONFIG_ERR_PARAMETER = 2


def rate_code(rates: dict, hz: float) -> int:
    return next(code for code, r in rates.items() if r == hz)


def round_robin(kinds: dict[str, Kind]):
    """An endless schedule taking each kind in proportion to its rate."""
    names = [k for k, kind in kinds.items() if kind.packets_per_s > 0]
    credit = {k: 0.0 for k in names}
    total = sum(kinds[k].packets_per_s for k in names)
    while True:
        for k in names:
            credit[k] += kinds[k].packets_per_s / total
        k = max(names, key=lambda name: credit[name])
        credit[k] -= 1.0
        yield k


# -- the kit's answers --------------------------------------------------------------------------

DONGLE_INFO = {"model": "QZ-DG1", "sn": "DG24051700017", "hw": "1.2", "fw": "2.3.1",
               "build": "2024-05-17 10:31:02", "commit": "5f1c0e2", "mac": bytes.fromhex("c4dee2a01b17")}
SENSOR_INFO = {"model": "QZ-EEG8", "sn": "EG24060300042", "hw": "2.0", "fw": "1.8.4",
               "build": "2024-06-03 16:05:40", "commit": "9a7d3b1", "mac": bytes.fromhex("c4dee2a02c42")}
SENSOR_EEG, PAIRED, SUCCESS = 3, 4, 1


def device_info(info: dict, sensor_type: int = 0, features: int = 0) -> bytes:
    return (pb_uint(1, sensor_type) + pb_text(2, info["model"]) + pb_text(3, info["sn"]) + pb_text(4, info["hw"])
            + pb_text(5, info["fw"]) + pb_text(6, info["build"]) + pb_text(7, info["commit"]) + pb_uint(8, features))


def setup_info(info: dict, usb: tuple[int, int] | None = None) -> bytes:
    out = pb_text(2, info["model"]) + pb_text(3, info["sn"]) + pb_bytes(4, info["mac"])
    if usb:
        out += pb_bytes(5, pb_uint(1, usb[0]) + pb_uint(2, usb[1]))
    return out


def _unread(fd: int) -> int:
    """Bytes waiting in the tty's input queue."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


class SimKit:
    """One kit on `transport` "tcp" (a server on `host`, 127.0.0.1 or ::1) or "pty". With
    `answer` False it answers nothing (and so never starts streaming by itself)."""

    def __init__(self, transport: str = "tcp", host: str = "127.0.0.1", port: int = 0, answer: bool = True):
        if transport not in ("tcp", "pty"):
            raise ValueError(transport)
        self.transport = transport
        self.host = host
        self.answer = answer
        self.port = port   # tcp; 0: any free port
        self.path = ""     # pty
        self.kinds = dict(KINDS)  # the configured shape and rate of each kind
        self.afe_channel_bits = 0xFF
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
        self._streaming: asyncio.Task | None = None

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

    def request_fields(self) -> list[tuple[int, dict | None]]:
        """Request frames received: (destination, fields by name), see `request_fields`."""
        return [(destination, request_fields(destination, payload)) for _, destination, payload in self.requests()]

    def connections(self) -> int:
        """TCP connections accepted so far."""
        return self._connected

    def open_connections(self) -> int:
        """TCP connections accepted and not yet closed by either side."""
        return len(self._writers)

    @property
    def streaming(self) -> bool:
        """Streaming since a START_DATA_STREAM request, until STOP_DATA_STREAM."""
        return self._streaming is not None and not self._streaming.done()

    # -- what the kit does -------------------------------------------------------------------------

    def send(self, data: bytes, pieces: int = 1, pause: float = 0.0) -> concurrent.futures.Future:
        """Writes raw bytes, cut into `pieces` writes `pause` seconds apart."""
        return self._call(self._send_pieces(data, pieces, pause))

    def stream(self, packets: int | None = None, seconds: float | None = None, rate: float | None = None,
               kinds: list[str] | None = None) -> concurrent.futures.Future:
        """Sends sample packets of `kinds` (all by default) in proportion to their configured
        rates: `packets` of them, or for `seconds`. `rate` scales the configured rates (1.0 is
        those rates); None sends as fast as the link takes them. The future gives the packets sent
        per kind."""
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
        self._stop_streaming()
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
                answer = self._dongle_answer(payload) if destination == DONGLE else self._sensor_answer(payload)
                self._write(kit_frame(destination, APP, answer))

    def _dongle_answer(self, payload: bytes) -> bytes:
        """DongleApp: msg_id 1, error 2, device_info 3, setup_info 4, pairing_status 5."""
        fields = pb_fields(payload)
        head = pb_uint(1, msg_id_of(payload))
        msg_type = fields.get(2, [0])[-1]
        if msg_type == 2:    # CONFIG_GET
            return (head + pb_uint(2, SUCCESS) + pb_bytes(3, device_info(DONGLE_INFO))
                    + pb_bytes(4, setup_info(DONGLE_INFO, usb=(0x55AA, 0x5A55))))
        if msg_type == 4:    # PAIR_GET: the sensor it is paired with
            return head + pb_uint(2, SUCCESS) + pb_bytes(4, setup_info(SENSOR_INFO))
        if msg_type == 5:    # PAIR_STAT
            return head + pb_uint(2, SUCCESS) + pb_uint(5, PAIRED)
        return head

    def _sensor_answer(self, payload: bytes) -> bytes:
        """SensorApp: msg_id 1, device_info 2, imu_resp 11, mag_resp 13, afe_resp 21, flex_resp 23."""
        fields = pb_fields(payload)
        out = pb_uint(1, msg_id_of(payload))
        cmd = fields.get(2, [0])[-1]
        if cmd == 1:    # GET_DEVICE_INFO
            out += pb_bytes(2, device_info(SENSOR_INFO, SENSOR_EEG, features=0x0F))
        elif cmd == 4:  # GET_SENSOR_CONFIG
            out += self._imu_resp(0) + self._mag_resp() + self._afe_resp(0) + self._flex_resp(0)
        elif cmd == 6:  # START_DATA_STREAM
            self._start_streaming()
        elif cmd == 7:  # STOP_DATA_STREAM
            self._stop_streaming()
        for config in fields.get(10, []):  # imu_config: imu_mode 1, imu_sr 2
            out += self._imu_resp(self._configure("imu", IMU_RATES, pb_fields(config).get(2, [0])[-1]))
        for config in fields.get(20, []):  # afe_config: sample_rate 1, channel_bits 2
            sub = pb_fields(config)
            bits = sub.get(2, [0])[-1] & 0xFF
            error = self._configure("afe", AFE_RATES, sub.get(1, [0])[-1], channels=bin(bits).count("1"))
            if not error:
                self.afe_channel_bits = bits
            out += self._afe_resp(error)
        for config in fields.get(25, []):  # flex_config: sample_rate 1
            out += self._flex_resp(self._configure("flex", FLEX_RATES, pb_fields(config).get(1, [0])[-1]))
        return out

    def _configure(self, kind: str, rates: dict, code: int, channels: int | None = None) -> int:
        """Applies a rate code (and an AFE channel count); the error code of the response."""
        if code not in rates or channels == 0:
            return CONFIG_ERR_PARAMETER
        changes = {"hz": rates[code]}
        if channels is not None:
            changes["channels"] = channels
        self.kinds[kind] = dataclasses.replace(self.kinds[kind], **changes)
        return 0

    def _imu_resp(self, error: int) -> bytes:  # ImuConfResp: error 1, config 3 (imu_mode 1, imu_sr 2)
        config = pb_uint(1, 3) + pb_uint(2, rate_code(IMU_RATES, self.kinds["imu"].hz))
        return pb_bytes(11, pb_uint(1, error) + pb_bytes(3, config) + pb_float(4, 1 / 16384) + pb_float(5, 1 / 16.4))

    def _mag_resp(self) -> bytes:  # MagConfResp: config 2 (mag_sr 1: MAG_SR_100)
        return pb_bytes(13, pb_bytes(2, pb_uint(1, 5)) + pb_float(3, 0.15))

    def _afe_resp(self, error: int) -> bytes:  # AfeConfResp: error 1, channel_subscriptions 2, config 3
        config = pb_uint(1, rate_code(AFE_RATES, self.kinds["afe"].hz)) + pb_uint(2, self.afe_channel_bits)
        return pb_bytes(21, pb_uint(1, error) + pb_uint(2, self.afe_channel_bits) + pb_bytes(3, config))

    def _flex_resp(self, error: int) -> bytes:  # FlexConfResp: error 1, config 2 (sample_rate 1)
        return pb_bytes(23, pb_uint(1, error) + pb_bytes(2, pb_uint(1, rate_code(FLEX_RATES, self.kinds["flex"].hz))))

    def _start_streaming(self) -> None:
        if not self.streaming:
            self._streaming = self._loop.create_task(self._stream(None, None, 1.0, list(KINDS)))

    def _stop_streaming(self) -> None:
        if self._streaming is not None:
            self._streaming.cancel()
            self._streaming = None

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
        streamed = {k: self.kinds[k] for k in kinds if self.kinds[k].packets_per_s > 0}
        sent = {k: 0 for k in kinds}
        if not streamed:
            return sent
        schedule = round_robin(streamed)
        total_rate = sum(k.packets_per_s for k in streamed.values()) * (rate or 0)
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
                batch += streamed[k].frame(self.sent[k])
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


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.sim.kit", description=__doc__.split("\n\n")[0])
    parser.add_argument("--tcp", action="store_true",
                        help='listen on TCP instead of a pty and print "ADDRESS PORT" for PyTcpClient')
    parser.add_argument("--host", choices=["127.0.0.1", "::1"], help="TCP: loopback address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, help="TCP: port to listen on (default: a free one)")
    args = parser.parse_args()
    if not args.tcp and (args.host or args.port is not None):
        parser.error("--host and --port need --tcp")
    kit = SimKit("tcp", args.host or "127.0.0.1", args.port or 0) if args.tcp else SimKit("pty")
    try:
        kit.start()
    except (OSError, OverflowError) as e:
        kit.stop()
        parser.exit(1, f"{parser.prog}: {e}\n")
    try:
        stop_on_sigterm()
        print(f"{kit.host} {kit.port}" if args.tcp else kit.path, flush=True)
        serve_until_stopped()
    finally:
        kit.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
