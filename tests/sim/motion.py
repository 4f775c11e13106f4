"""Finger motion of the simulated hands.

Six motors move toward their targets in simulated time: every read that touches the status block
(input registers 2000 to 2023) first advances the hand by one step of 100 ms, so a test polls
instead of sleeping and sees the same sequence on every run. A finger's step is its speed / 5
percent (speed 100: 20 % a step), or what reaches its target in the commanded time. A finger that
meets an obstacle stops there, stalled, drawing more current.
"""

from __future__ import annotations

from dataclasses import dataclass, field

FINGERS = 6
STATUS, STATUS_END = 2000, 2024
IDLE, RUNNING, STALL, TURBO = 0, 1, 2, 3
STEP_MS = 100
DEFAULT_SPEED = 100
STALL_CURRENT = 90


def word(value: int) -> int:
    """A signed value as its register word."""
    return value & 0xFFFF


def signed(w: int) -> int:
    return w - 0x10000 if w & 0x8000 else w


@dataclass
class Fingers:
    """Positions in percent, 0 open to 100 closed, thumb first."""

    positions: list[int] = field(default_factory=lambda: [0] * FINGERS)
    targets: list[int] = field(default_factory=lambda: [0] * FINGERS)
    speeds: list[int] = field(default_factory=lambda: [DEFAULT_SPEED] * FINGERS)
    steps: list[int | None] = field(default_factory=lambda: [None] * FINGERS)  # set by a timed move
    obstacles: list[int | None] = field(default_factory=lambda: [None] * FINGERS)
    velocity: list[int] = field(default_factory=lambda: [0] * FINGERS)
    states: list[int] = field(default_factory=lambda: [IDLE] * FINGERS)
    turbo: bool = False

    def move(self, i: int, target: int, speed: int | None = None, millis: int | None = None) -> None:
        if not 0 <= i < FINGERS:
            return
        self.targets[i] = max(0, min(100, target))
        self.steps[i] = None
        if speed is not None:
            self.speeds[i] = signed(speed)
        if millis is not None:
            distance = abs(self.targets[i] - self.positions[i])
            self.steps[i] = max(1, -(-distance * STEP_MS // max(millis, 1)))

    def set_speed(self, i: int, speed: int) -> None:
        if 0 <= i < FINGERS:
            self.speeds[i] = signed(speed)

    def step(self) -> None:
        for i in range(FINGERS):
            pos, target = self.positions[i], self.targets[i]
            size = self.steps[i] if self.steps[i] is not None else abs(self.speeds[i]) // 5
            delta = max(-size, min(size, target - pos))
            block = self.obstacles[i]
            if block is not None and delta > 0 and pos + delta >= block:
                delta = max(0, block - pos)
                self.positions[i] = pos + delta
                self.velocity[i] = delta
                self.states[i] = STALL
                continue
            self.positions[i] = pos + delta
            self.velocity[i] = delta
            self.states[i] = IDLE if delta == 0 else (TURBO if self.turbo else RUNNING)

    def currents(self) -> list[int]:
        out = []
        for v, s in zip(self.velocity, self.states):
            if s == STALL:
                out.append(STALL_CURRENT)
            elif v:
                out.append(10 + 2 * abs(v) if v > 0 else -(10 + 2 * abs(v)))
            else:
                out.append(0)
        return out

    def status_words(self) -> dict[int, int]:
        """Input registers 2000 to 2023: positions, speeds, currents, states."""
        rows = (self.positions, self.velocity, self.currents(), self.states)
        return {STATUS + 6 * r + i: word(v) for r, values in enumerate(rows) for i, v in enumerate(values)}


def _pairs(address: int, values: list[int], first: int):
    """(finger, a, b) for each finger pair fully inside a write of two words a finger from `first`."""
    for i in range(FINGERS):
        a = first + 2 * i
        if address <= a and a + 1 < address + len(values):
            yield i, values[a - address], values[a + 1 - address]


def _each(address: int, values: list[int], first: int):
    """(finger, value) for each register of a one-word-a-finger block from `first` in a write."""
    for i in range(FINGERS):
        if address <= first + i < address + len(values):
            yield i, values[first + i - address]


class Moving:
    """Mixin for a HandModel: fingers that follow the commands written to it. `moving = False`
    freezes the status block, so that a test can set its words directly."""

    moving = True

    def __post_init__(self):
        super().__post_init__()
        self.fingers = Fingers()
        self.input.update(self.fingers.status_words())
        self.init_motion()

    def before_read(self, function: int, address: int, count: int) -> None:
        super().before_read(function, address, count)
        if self.moving and function == 4 and address < STATUS_END and address + count > STATUS:
            self.fingers.turbo = self.turbo_on()
            self.fingers.step()
            self.input.update(self.fingers.status_words())

    def on_write(self, address: int, values: list[int]) -> None:
        super().on_write(address, values)
        self.motion_written(address, values)

    def init_motion(self) -> None:
        pass

    def turbo_on(self) -> bool:
        return False

    def motion_written(self, address: int, values: list[int]) -> None:
        pass


class MovingV1(Moving):
    """V1 map: targets at 1010 to 1015, speeds at 1016 to 1021, turbo switch at 1030."""

    def init_motion(self) -> None:
        for i in range(FINGERS):
            self.holding[1016 + i] = DEFAULT_SPEED

    def turbo_on(self) -> bool:
        return self.holding.get(1030, 0) != 0

    def motion_written(self, address: int, values: list[int]) -> None:
        for i, v in _each(address, values, 1016):
            self.fingers.set_speed(i, v)
        for i, v in _each(address, values, 1010):
            self.fingers.move(i, v)


class MovingV2(Moving):
    """V2 map: all-finger blocks (percent pairs, position and time, position and speed, speeds)
    and the single-finger blocks whose first word names the finger."""

    def init_motion(self) -> None:
        for i in range(FINGERS):
            self.holding[1034 + i] = DEFAULT_SPEED

    def motion_written(self, address: int, values: list[int]) -> None:
        f = self.fingers
        for k, v in _each(address, values, 1070):
            if k < 3:
                f.move(2 * k, v & 0xFF)
                f.move(2 * k + 1, v >> 8)
        for i, pos, ms in _pairs(address, values, 1010):
            f.move(i, pos, millis=ms)
        for i, pos, speed in _pairs(address, values, 1022):
            f.move(i, pos, speed=speed)
        for i, v in _each(address, values, 1034):
            f.set_speed(i, v)
        block = (address, len(values))
        if block == (1052, 3):
            f.move(values[0], values[1], millis=values[2])
        elif block == (1055, 3):
            f.move(values[0], values[1], speed=values[2])
        elif block == (1058, 2):
            f.set_speed(values[0], values[1])
