"""Register models of the simulated hands.

A model is the hand's memory: holding and input registers by address, and what writing some of
them does (reboot, update mode, new slave id). Later models derive from these to move fingers,
report touch sensors or play gestures; they override `on_write` and `before_read`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import ClassVar

from .gestures import GestureStore
from .motion import MovingV1, MovingV2
from .touch import TouchSensors

ILLEGAL_ADDRESS = 2


def text_words(text: str | bytes, words: int = 10) -> list[int]:
    """Register words of a text: two bytes a word, first byte high, zero-padded."""
    data = text.encode() if isinstance(text, str) else text
    data = data.ljust(2 * words, b"\0")[: 2 * words]
    return [data[i] << 8 | data[i + 1] for i in range(0, len(data), 2)]


@dataclass
class Span:
    """`count` registers from `first`, all starting at `value`."""

    first: int
    count: int = 1
    value: int = 0


@dataclass
class HandModel:
    """A hand on the line; the subclasses give the register map of a firmware generation."""

    slave_id: int = 1
    sku: int = 3  # SmallRight
    serial_number: str = "SN12345"
    fw_version: str = "V1.2.3"
    baud_code: int = 0
    holding: dict[int, int] = field(default_factory=dict)
    input: dict[int, int] = field(default_factory=dict)
    reboots: int = 0
    in_update_mode: bool = False

    # Firmware taken by the last successful update.
    firmware: bytes | None = None

    HOLDING: ClassVar[tuple[Span, ...]] = ()
    INPUT: ClassVar[tuple[Span, ...]] = ()
    # What the hand speaks in update mode: "ota" (the motor board's OTA exchange) or "bootloader".
    UPDATE_PROTOCOL: ClassVar[str] = "ota"

    def __post_init__(self):
        for spans, regs in ((self.HOLDING, self.holding), (self.INPUT, self.input)):
            for s in spans:
                for a in range(s.first, s.first + s.count):
                    regs.setdefault(a, s.value)
        self.holding[901] = self.sku
        self.holding[1000] = self.slave_id
        self.holding[1001] = self.baud_code
        self.set_text(self.input, 3000, self.fw_version)
        self.set_text(self.input, 3010, self.serial_number)

    @staticmethod
    def set_text(regs: dict[int, int], first: int, text: str | bytes, words: int = 10) -> None:
        for i, w in enumerate(text_words(text, words)):
            regs[first + i] = w

    # -- the protocol's view --------------------------------------------------------------

    def read(self, function: int, address: int, count: int) -> list[int] | int:
        """Words of a read (function 4: input registers; any other: holding), or the exception code."""
        regs = self.input if function == 4 else self.holding
        self.before_read(function, address, count)
        if any(a not in regs for a in range(address, address + count)):
            return ILLEGAL_ADDRESS
        return [regs[a] for a in range(address, address + count)]

    def write(self, address: int, values: list[int]) -> int | None:
        """Stores a write (function 6 or 16); returns an exception code to refuse it."""
        if any(a not in self.holding for a in range(address, address + len(values))):
            return ILLEGAL_ADDRESS
        for i, v in enumerate(values):
            self.holding[address + i] = v
        self.on_write(address, values)
        return None

    # -- behaviour, for subclasses to extend ----------------------------------------------

    def before_read(self, function: int, address: int, count: int) -> None:
        """Refreshes computed registers before they are read."""

    def on_write(self, address: int, values: list[int]) -> None:
        end = address + len(values)
        if address < 936 and end > 920:
            # The stored serial number is the one the identity registers report.
            stored = self.holding
            self.input.update({3010 + i: stored.get(920 + i, 0) for i in range(10)})
        if address <= 900 < end and values[900 - address]:
            self.in_update_mode = True
        if address <= 1009 < end and values[1009 - address] == 1:
            self.reboot()

    def reboot(self) -> None:
        """A restart applies the stored line settings."""
        self.reboots += 1
        self.slave_id = self.holding[1000] & 0xFF
        self.baud_code = self.holding[1001] & 0xFF


# Register spans of the V1 firmware (V1Standard).
_V1_HOLDING = (
    Span(900), Span(901), Span(910, 10), Span(920, 16), Span(936, 6), Span(942, 18), Span(960, 18),
    Span(1000), Span(1001), Span(1002, value=2), Span(1009), Span(1010, 6), Span(1016, 6), Span(1022),
    Span(1023, 6), Span(1030), Span(1031, 2), Span(1033), Span(1034), Span(1098, 2), Span(1100, 20),
)
_V1_INPUT = (Span(2000, 24), Span(2024, value=3712), Span(2025, 4), Span(3000, 10), Span(3010, 10))
# Touch-sensor registers of V1Touch hands.
_TOUCH_HOLDING = (Span(4100, 15),)
_TOUCH_INPUT = (Span(4000, 69), Span(4200, 50), Span(4300, 110))


@dataclass
class V1Hand(MovingV1, GestureStore, HandModel):
    HOLDING = _V1_HOLDING
    INPUT = _V1_INPUT


@dataclass
class V1TouchHand(MovingV1, TouchSensors, GestureStore, HandModel):
    HOLDING = _V1_HOLDING + _TOUCH_HOLDING
    INPUT = _V1_INPUT + _TOUCH_INPUT


@dataclass
class V2Hand(MovingV2, GestureStore, HandModel):
    fw_version: str = "V2.0.1"
    UPDATE_PROTOCOL = "bootloader"
    HOLDING = (
        Span(900), Span(901), Span(902), Span(903), Span(910, 10), Span(920, 10), Span(930, 6), Span(936),
        Span(937), Span(938, 8), Span(946, 24), Span(1000), Span(1001), Span(1002), Span(1009), Span(1010, 12),
        Span(1022, 12), Span(1034, 6), Span(1040, 6), Span(1046, 6), Span(1052, 3), Span(1055, 3), Span(1058, 2),
        Span(1060, 2), Span(1062, 2), Span(1064), Span(1065), Span(1066, 2), Span(1068), Span(1069), Span(1070, 3),
        Span(1098, 2), Span(1100, 20),
    )
    INPUT = (Span(2000, 24), Span(2025, 4), Span(3000, 10), Span(3010, 10))


MODELS = {"v1": V1Hand, "v1touch": V1TouchHand, "v2": V2Hand}
