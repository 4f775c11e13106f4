"""The simulated hand's update mode: the bootloader of V2 hands (0xA5 frames) and the motor board's
protobuf update exchange of V1 hands (ZwMT frames). Each reassembles the image from the chunks it
asked for, checks its CRC and answers like a good hand, or fails on cue (`DfuFault`).

An updater is fed the bytes the application wrote and returns what the hand writes back, as a list
of writes (each one `os.write`, with a pause before it when the answer is split or slow). Once
`done`, the hand has left update mode and speaks Modbus again; `image` is the firmware it took, if
any. While `reading` is false the hand takes nothing from the line. An updater speaks at its
`RATE` only, as a UART does: what crosses the line while the port is set to another rate reaches
either side garbled (`SimHand` plays that).

A fault that a hand's update mode cannot play is refused when it is given to the hand
(`SimHand.inject_dfu`), and one whose arguments make no sense when it is made.
"""

from __future__ import annotations

import struct
import time
from dataclasses import dataclass, field

# -- checksums ----------------------------------------------------------------------------------


def _crc32_table() -> list[int]:
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
        table.append(c)
    return table


_CRC32 = _crc32_table()


def crc32_words(data: bytes) -> int:
    """CRC-32/MPEG-2 over the data taken as little-endian 32-bit words, a last group zero-extended."""
    if len(data) % 4:
        data = data + bytes(4 - len(data) % 4)
    crc = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        for b in (data[i + 3], data[i + 2], data[i + 1], data[i]):
            crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC32[(crc >> 24) ^ b]
    return crc


def ota_file(image: bytes, version: int = 1, crc: int | None = None) -> bytes:
    """A firmware file of the OTA exchange: the image, padded so the file holds at least 513
    bytes, then the 20-byte trailer (size at 0..3, version at 10..11, CRC at 16..19, big-endian)."""
    body = image.ljust(513 - 20, b"\xff")
    trailer = bytearray(20)
    trailer[0:4] = struct.pack(">I", len(image))
    trailer[10:12] = struct.pack(">H", version)
    trailer[16:20] = struct.pack(">I", crc32_words(image) if crc is None else crc)
    return body + bytes(trailer)


# The faults only one kind of update mode plays, with the reason the other cannot.
_ONLY = {
    "asks_for": ("ota", "only the motor board's OTA exchange asks for chosen chunks and then reports the firmware "
                        "updated without the rest"),
    "chatters": ("ota", "only the motor board's OTA exchange talks without being asked"),
    "restarts_for_ever": ("bootloader", "only a bootloader restarts the update with a Device Info answer"),
}


def _at_least(value: float, least: float, what: str) -> None:
    if value < least:
        raise ValueError(f"{what} must be at least {least}, not {value}")


@dataclass(frozen=True)
class DfuFault:
    """How the next update goes wrong (or arrives oddly)."""

    kind: str
    after: int = 0
    offsets: tuple[int, ...] = ()
    first: float = 0.0  # `slow`: seconds before the answer that asks for the first chunk
    each: float = 0.0  # `slow`: seconds before every other answer

    def refusal(self, protocol: str) -> str | None:
        """Why a hand whose update mode speaks `protocol` ("bootloader" or "ota") cannot play this
        fault, or None when it can."""
        only = _ONLY.get(self.kind)
        return None if only is None or only[0] == protocol else only[1]

    @staticmethod
    def refuse_start() -> DfuFault:
        """The bootloader refuses Start Upgrade (password error); the motor board refuses update mode."""
        return DfuFault("refuse_start")

    @staticmethod
    def bad_crc() -> DfuFault:
        """The hand finds the image's CRC wrong at the end."""
        return DfuFault("bad_crc")

    @staticmethod
    def silence(after: int = 2) -> DfuFault:
        """After `after` data chunks the hand resets into its old firmware: it answers no more update
        commands, and speaks Modbus again."""
        _at_least(after, 0, "after")
        return DfuFault("silence", after=after)

    @staticmethod
    def split() -> DfuFault:
        """Every answer arrives in two writes, a few milliseconds apart."""
        return DfuFault("split")

    @staticmethod
    def resends(times: int = 3) -> DfuFault:
        """The hand asks for its second chunk `times` more times before it goes on, as a board does
        that finds a chunk garbled now and then."""
        _at_least(times, 1, "times")
        return DfuFault("resends", after=times)

    @staticmethod
    def asks_for(*offsets: int) -> DfuFault:
        """The motor board asks only for the chunks at `offsets`, in that order, and then reports the
        firmware updated: it keeps the chunks (`UpdateRecord.chunks`), never a whole image."""
        if not offsets:
            raise ValueError("asks_for needs at least one offset")
        for offset in offsets:
            _at_least(offset, 0, "an offset")
        return DfuFault("asks_for", offsets=offsets)

    @staticmethod
    def offset_zero_for_ever() -> DfuFault:
        """A board stuck in a loop: it answers every data chunk with "accepted, next offset 0"
        (motor board) or every Transfer Data with next offset 0 (bootloader)."""
        return DfuFault("offset_zero_for_ever")

    @staticmethod
    def restarts_for_ever() -> DfuFault:
        """A bootloader stuck in a loop: it answers every command after its first Device Info answer
        with a Device Info answer, that is, it restarts the update each time."""
        return DfuFault("restarts_for_ever")

    @staticmethod
    def chatters() -> DfuFault:
        """A motor board that keeps talking without asking for anything: once it has the firmware
        information it sends "entering update mode" every 50 ms instead of asking for data."""
        return DfuFault("chatters")

    @staticmethod
    def stops_reading(chunks: int = 3000) -> DfuFault:
        """The hand answers its first chunk by asking for the next `chunks` chunks at once (as far as
        the image goes), then its firmware hangs: it reads nothing more from the line, and the
        host's writes back up. It resets, dropping what it was still sending, once the host has let
        go of the line (see `loops`), and then reads again: what the host had written and the line
        still held reaches it first, as noise before the next Modbus request."""
        _at_least(chunks, 1, "chunks")
        return DfuFault("stops_reading", after=chunks)

    @staticmethod
    def refuses_for_ever() -> DfuFault:
        """The bootloader refuses Start Upgrade and answers every Exit Upgrade with that refusal
        again; the motor board refuses update mode and stays in it, silent."""
        return DfuFault("refuses_for_ever")

    @staticmethod
    def slow(each: float, first: float | None = None, resends: int = 0) -> DfuFault:
        """Every answer comes `each` seconds after the command it answers; the one that asks for the
        first chunk (after Start Upgrade, or the firmware information) `first` seconds after, as a
        hand that erases its flash first. With `resends`, every chunk is asked for that many more
        times in a row before the next."""
        first = each if first is None else first
        _at_least(each, 0, "each")
        _at_least(first, 0, "first")
        _at_least(resends, 0, "resends")
        return DfuFault("slow", after=resends, first=first, each=each)

    @property
    def loops(self) -> bool:
        """The hand never leaves update mode by itself: once the host has let go of the line (the
        port is back at another rate) it resets into its old firmware and speaks Modbus again."""
        return self.kind in ("offset_zero_for_ever", "restarts_for_ever", "chatters", "stops_reading",
                             "refuses_for_ever", "slow")

    @staticmethod
    def glued() -> DfuFault:
        """Two answers in one write: the bootloader repeats its Device Info answer, the motor board
        sends its two answers to the enter request together."""
        return DfuFault("glued")


@dataclass
class UpdateRecord:
    """What one update looked like from the hand's side."""

    protocol: str  # "bootloader" or "ota"
    line_speed: int = 0  # the port's rate when the first update byte arrived
    image: bytes | None = None  # the firmware the hand took
    outcome: str = ""  # "completed", "refused", "bad_crc", "exited", "silent", "looped", "stalled"
    bytes_in: int = 0  # application to hand, update mode only
    bytes_out: int = 0
    received: bytearray = field(default_factory=bytearray)  # the bytes_in themselves
    chunks: list[tuple[int, bytes]] = field(default_factory=list)  # (offset, data) of every data chunk taken


Writes = list[tuple[float, bytes]]  # (pause before, bytes)


class _Updater:
    protocol = ""
    RATE = 0  # the line rate of the update mode

    def __init__(self, slave_id: int, fault: DfuFault | None):
        self.slave_id = slave_id
        self.fault = fault
        self.done = False
        self.record = UpdateRecord(self.protocol)
        self.reading = True
        self._buf = b""
        self._chunks = 0
        self._resent = 0
        self._erasing = False  # the command just handled starts the data: `slow` takes `first` to answer

    def feed(self, data: bytes) -> Writes:
        self.record.bytes_in += len(data)
        self.record.received += data
        self._buf += data
        answers: Writes = []
        while not self.done and self.reading:
            frame = self._next_frame()
            if frame is None:
                break
            self._erasing = False
            replies = self._handle(frame)
            answers += [(self._pace() if i == 0 else 0.0, r) for i, r in enumerate(replies)]
        writes = self._shape(answers)
        self.record.bytes_out += sum(len(w) for _, w in writes)
        return writes

    def tick(self) -> Writes:
        """What the hand sends unasked; called every few tens of milliseconds."""
        return []

    def _pace(self) -> float:
        """Seconds between a command and its answer."""
        if not self._fault("slow"):
            return 0.0
        return self.fault.first if self._erasing else self.fault.each

    def _shape(self, answers: Writes) -> Writes:
        if self._fault("split"):
            out: Writes = []
            for pause, a in answers:
                out += [(pause, a[: len(a) // 2]), (0.005, a[len(a) // 2:])]
            return out
        return answers

    def _fault(self, *kinds: str) -> bool:
        return self.fault is not None and self.fault.kind in kinds

    def _chunk_taken(self, offset: int, chunk: bytes) -> bool:
        """Keeps and counts a data chunk; False once the hand has gone quiet."""
        self.record.chunks.append((offset, bytes(chunk)))
        self._chunks += 1
        if self._fault("silence") and self._chunks > self.fault.after:
            self._end("silent")
            return False
        return True

    def _following(self, offset: int, length: int) -> int:
        """The offset the hand asks for after taking the chunk at `offset`."""
        if self._fault("offset_zero_for_ever"):
            return 0
        if self._fault("resends") and self._chunks == 2 + self._resent and self._resent < self.fault.after:
            self._resent += 1
            return offset
        if self._fault("slow") and self.fault.after:
            if self._resent < self.fault.after:
                self._resent += 1
                return offset
            self._resent = 0
        return offset + length

    def _burst(self, offset: int, length: int, size: int) -> list[int] | None:
        """`stops_reading`: the offsets asked for at once after the first chunk, after which the hand
        reads no more; None for any other chunk or fault."""
        if not self._fault("stops_reading") or self._chunks != 1:
            return None
        self.reading = False
        return list(range(offset + length, size, length))[: self.fault.after]

    def line_left(self) -> None:
        """The host let go of the line: a looping hand resets into its old firmware."""
        if self.fault is not None and self.fault.loops:
            self._end({"stops_reading": "stalled", "refuses_for_ever": "refused"}.get(self.fault.kind, "looped"))

    def _end(self, outcome: str, image: bytes | None = None) -> None:
        self.done = True
        self.record.outcome = outcome
        self.record.image = image

    def _next_frame(self) -> bytes | None:
        raise NotImplementedError

    def _handle(self, frame: bytes) -> list[bytes]:
        raise NotImplementedError


# -- the bootloader ------------------------------------------------------------------------------


def _dfu_frame(address: int, data: bytes) -> bytes:
    head = bytes([0xA5, address, len(data)]) + data
    return head + bytes([sum(head) & 0xFF])


class Bootloader(_Updater):
    protocol = "bootloader"
    RATE = 460800
    VERSIONS = bytes([2, 1, 0, 1, 0, 0])  # firmware 2.1.0, hardware 1.0.0

    def __init__(self, slave_id: int, fault: DfuFault | None):
        super().__init__(slave_id, fault)
        self._image = bytearray()
        self._size = 0
        self._infos = 0

    def _next_frame(self) -> bytes | None:
        while self._buf:
            start = self._buf.find(b"\xa5")
            if start < 0:
                self._buf = b""
                return None
            self._buf = self._buf[start:]
            if len(self._buf) < 3 or len(self._buf) < self._buf[2] + 4:
                return None
            n = self._buf[2] + 4
            frame, rest = self._buf[:n], self._buf[n:]
            if sum(frame[:-1]) & 0xFF != frame[-1]:
                self._buf = self._buf[1:]
                continue
            self._buf = rest
            return frame
        return None

    def _reply(self, data: bytes) -> bytes:
        return _dfu_frame(self.slave_id, data)

    def _handle(self, frame: bytes) -> list[bytes]:
        if frame[1] != self.slave_id or frame[2] == 0:
            return []
        cmd, args = frame[3], frame[4:-1]
        if self._fault("restarts_for_ever") and self._infos:
            return [self._reply(b"\xf0" + self.VERSIONS)]
        if cmd == 0xF0:
            self._infos += 1
            info = self._reply(b"\xf0" + self.VERSIONS)
            return [info + info] if self._fault("glued") else [info]
        if cmd == 0xF1:
            size = int.from_bytes(args[0:3], "big")
            if self._fault("refuse_start", "refuses_for_ever") or args[3:5] != b"\x3b\x91" or args[5] != 60:
                return [self._reply(b"\xf1\x01")]
            self._size, self._image = size, bytearray(size)
            self._erasing = True
            return [self._reply(b"\xf1\x00")]
        if cmd == 0xF2:
            offset = int.from_bytes(args[0:3], "big")
            chunk = args[3:]
            if not self._chunk_taken(offset, chunk):
                return []
            self._image[offset : offset + len(chunk)] = chunk
            burst = self._burst(offset, len(chunk), self._size)
            if burst is not None:
                return [b"".join(self._reply(b"\xf2" + at.to_bytes(3, "big")) for at in burst)]
            return [self._reply(b"\xf2" + self._following(offset, len(chunk)).to_bytes(3, "big"))]
        if cmd == 0xF3:
            crc = int.from_bytes(args[0:4], "big")
            image = bytes(self._image[: self._size])
            if self._fault("bad_crc") or crc != crc32_words(image):
                self._end("bad_crc")
                return [self._reply(b"\xf3\x01")]
            self._end("completed", image)
            return [self._reply(b"\xf3\x00")]
        if cmd == 0xF4:
            if self._fault("refuses_for_ever"):
                return [self._reply(b"\xf1\x01")]
            self._end("refused" if self._fault("refuse_start") else "exited")
            return [self._reply(b"\xf4\x00")]
        return []


# -- the motor board's OTA exchange ---------------------------------------------------------------

_ENTER, _INFO, _DATA = 1, 2, 3
_PREP, _STARTED, _INFO_OK, _ACCEPTED, _UPDATED, _CRC_WRONG, _DISABLED = 1, 3, 4, 5, 6, 11, 13


def _varint(v: int) -> bytes:
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def _fields(data: bytes) -> dict[int, bytes | int]:
    """The last value of every field of one message (varints and length-delimited only)."""
    out: dict[int, bytes | int] = {}
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            out[number], i = _read_varint(data, i)
        elif wire == 2:
            n, i = _read_varint(data, i)
            out[number], i = data[i : i + n], i + n
        else:
            raise ValueError(f"wire type {wire}")
    return out


def _read_varint(data: bytes, i: int) -> tuple[int, int]:
    v = shift = 0
    while True:
        b = data[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def _zwmt(payload: bytes, destination: int = 3, source: int = 2) -> bytes:
    head = b"ZwMT" + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload
    head += bytes(-len(head) % 4)
    return head + struct.pack(">I", crc32_words(head))


def ota_resp(code: int, status: int, next_offset: int | None = None) -> bytes:
    """A UMtrToApp frame from the motor board holding an ota_resp."""
    body = (b"\x08" + _varint(code) if code else b"") + (b"\x10" + _varint(status) if status else b"")
    if next_offset is not None:
        extra = b"\x08" + _varint(next_offset)
        body += b"\x1a" + _varint(len(extra)) + extra
    return _zwmt(b"\x0a" + _varint(len(body)) + body)


class OtaTarget(_Updater):
    protocol = "ota"
    RATE = 115200

    def __init__(self, slave_id: int, fault: DfuFault | None):
        super().__init__(slave_id, fault)
        self._image = bytearray()
        self._crc = 0
        self._chatter_at: float | None = None  # when `chatters` next speaks

    def _next_frame(self) -> bytes | None:
        while self._buf:
            start = self._buf.find(b"ZwMT")
            if start < 0:
                self._buf = self._buf[-3:]
                return None
            self._buf = self._buf[start:]
            if len(self._buf) < 8:
                return None
            n = struct.unpack(">H", self._buf[6:8])[0]
            total = 8 + n + (-(8 + n) % 4) + 4
            if len(self._buf) < total:
                return None
            frame = self._buf[:total]
            if crc32_words(frame[:-4]) != struct.unpack(">I", frame[-4:])[0]:
                self._buf = self._buf[1:]
                continue
            self._buf = self._buf[total:]
            return frame
        return None

    def _handle(self, frame: bytes) -> list[bytes]:
        if frame[4] != 2 or frame[5] != 3:
            return []
        n = struct.unpack(">H", frame[6:8])[0]
        request = _fields(frame[8 : 8 + n])
        op = request.get(1)
        if not isinstance(op, bytes):
            return []
        op = _fields(op)
        code = op.get(1, 0)
        if code == _ENTER:
            if self._fault("refuses_for_ever"):
                return [ota_resp(_ENTER, _DISABLED)]
            if self._fault("refuse_start"):
                self._end("refused")
                return [ota_resp(_ENTER, _DISABLED)]
            prep, started = ota_resp(_ENTER, _PREP), ota_resp(_ENTER, _STARTED)
            return [prep + started] if self._fault("glued") else [prep, started]
        if code == _INFO:
            info = _fields(op.get(3, b""))
            size = info.get(2, 0)
            if self._fault("asks_for"):
                return [ota_resp(_INFO, _INFO_OK, self.fault.offsets[0])]
            if self._fault("chatters"):
                self._chatter_at = time.monotonic()
                return []
            self._image, self._crc = bytearray(size), info.get(3, 0)
            self._erasing = True
            return [ota_resp(_INFO, _INFO_OK, 0)]
        if code == _DATA:
            data = _fields(op.get(2, b""))
            offset, chunk = data.get(1, 0), data.get(2, b"")
            if not self._chunk_taken(offset, chunk):
                return []
            if self._fault("asks_for"):
                if self._chunks < len(self.fault.offsets):
                    return [ota_resp(_DATA, _ACCEPTED, self.fault.offsets[self._chunks])]
                self._end("completed")
                return [ota_resp(_DATA, _UPDATED)]
            self._image[offset : offset + len(chunk)] = chunk
            burst = self._burst(offset, len(chunk), len(self._image))
            if burst is not None:
                return [b"".join(ota_resp(_DATA, _ACCEPTED, at) for at in burst)]
            following = self._following(offset, len(chunk))
            if following < len(self._image):
                return [ota_resp(_DATA, _ACCEPTED, following)]
            image = bytes(self._image)
            if self._fault("bad_crc") or crc32_words(image) != self._crc:
                self._end("bad_crc")
                return [ota_resp(_DATA, _CRC_WRONG)]
            self._end("completed", image)
            return [ota_resp(_DATA, _UPDATED)]
        return []

    def tick(self) -> Writes:
        if self._chatter_at is None or self.done or time.monotonic() < self._chatter_at:
            return []
        self._chatter_at = time.monotonic() + 0.05
        answer = ota_resp(_ENTER, _PREP)
        self.record.bytes_out += len(answer)
        return [(0.0, answer)]


def updater_for(model, fault: DfuFault | None) -> _Updater:
    """The update mode of `model`: its bootloader, or its motor board's OTA exchange."""
    kind = Bootloader if model.UPDATE_PROTOCOL == "bootloader" else OtaTarget
    return kind(model.slave_id, fault)
