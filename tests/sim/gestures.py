"""Stored gestures of a simulated hand.

A gesture slot is reached through the command register 1098 (command << 8 | slot), the row count at
1099 and a 20-register window at 1100. The window is a first-in-first-out queue of rows: every read
of it takes the next row out, every write of it puts a row in, whether or not the reply reaches the
master. Mix `GestureStore` in before `HandModel`.
"""

from __future__ import annotations

import collections
from dataclasses import dataclass, field

COMMAND, COUNT, WINDOW, ROW_WORDS = 1098, 1099, 1100, 20
SET_START, SET_FINISH, READ_START, READ_FINISH, SAVE, RUN = 1, 2, 3, 4, 5, 6


def gesture_row(index: int, duration: int, positions, speeds, strengths) -> list[int]:
    """The 20 words of one row; negative speeds and strengths as two's-complement words."""
    return [index, duration, *positions, *(v & 0xFFFF for v in speeds), *(v & 0xFFFF for v in strengths)]


def default_gestures() -> dict[int, list[list[int]]]:
    """Two rows in each default slot (1 to 6), every row different."""
    return {
        slot: [gesture_row(i, 100 * slot + i, [slot * 10 + i + f for f in range(6)], [-slot - f for f in range(6)],
                           [i + f for f in range(6)]) for i in range(2)]
        for slot in range(1, 7)
    }


@dataclass
class GestureStore:
    gestures: dict[int, list[list[int]]] = field(default_factory=default_gestures)
    played: list[int] = field(default_factory=list)
    # The exchange in progress: "read" or "upload" of `exchange_slot`, or None.
    exchange: str | None = None
    exchange_slot: int = 0
    # The rows passing through the window: still to be read, or uploaded so far.
    window: collections.deque = field(default_factory=collections.deque)
    # Each finished upload: (slot, the count written to 1099, the rows received).
    uploads: list[tuple[int, int, list[list[int]]]] = field(default_factory=list)

    def on_write(self, address: int, values: list[int]) -> None:
        super().on_write(address, values)
        end = address + len(values)
        if address <= COMMAND < end:
            word = values[COMMAND - address]
            self.command(word >> 8, word & 0xFF)
        if address == WINDOW and len(values) == ROW_WORDS and self.exchange == "upload":
            self.window.append(list(values))

    def before_read(self, function: int, address: int, count: int) -> None:
        super().before_read(function, address, count)
        if function == 3 and address == WINDOW and self.exchange == "read":
            row = self.window.popleft() if self.window else [0] * ROW_WORDS
            for i, w in enumerate(row):
                self.holding[WINDOW + i] = w

    def command(self, cmd: int, slot: int) -> None:
        if cmd == SET_START:
            self.exchange, self.exchange_slot = "upload", slot
            self.window.clear()
        elif cmd == SET_FINISH and self.exchange == "upload" and self.exchange_slot == slot:
            rows = list(self.window)
            self.uploads.append((slot, self.holding[COUNT], rows))
            self.gestures[slot] = rows
            self.exchange = None
            self.window.clear()
        elif cmd == READ_START:
            rows = self.gestures.get(slot, [])
            self.holding[COUNT] = len(rows)
            self.exchange, self.exchange_slot = "read", slot
            self.window = collections.deque(list(r) for r in rows)
        elif cmd == READ_FINISH:
            self.exchange = None
            self.window.clear()
        elif cmd == RUN:
            self.played.append(slot)
