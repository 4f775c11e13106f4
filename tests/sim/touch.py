"""Fingertip touch sensors of a simulated V1Touch hand: a value in every channel that differs from
every other, so that a swapped word, channel or finger shows. Mix `TouchSensors` in before
`HandModel`.
"""

from __future__ import annotations

from dataclasses import dataclass

STATUS, FLAGS, FW_VERSIONS, RAW = 4000, 4100, 4200, 4300
SENSORS = ("thumb", "index", "middle", "ring", "pinky")
RAW_CHANNELS = (7, 11, 11, 11, 7)
# Word offsets of each sensor's status in the status block.
STATUS_WORD = (8, 24, 40, 56, 67)


def raw_words() -> list[int]:
    """The 94 raw words: channel k has low word 0x4000 + 0x111 k and high byte k + 1 under a 0xA5
    that must be dropped."""
    words = []
    for k in range(47):
        words += [0x4000 + 0x111 * k, 0xA500 | (k + 1)]
    return words


def raw_values() -> dict[str, list[int]]:
    """What the raw words decode to, per finger."""
    values = [(k + 1) << 16 | (0x4000 + 0x111 * k) for k in range(47)]
    out, k = {}, 0
    for name, n in zip(SENSORS, RAW_CHANNELS):
        out[name], k = values[k:k + n], k + n
    return out


def status_words() -> list[int]:
    """The 69 status words: word i is 100 + i, except the sensors' states 0 to 4."""
    words = [100 + i for i in range(69)]
    for s, i in enumerate(STATUS_WORD):
        words[i] = s
    return words


def fw_versions() -> list[str]:
    return [f"{name}-1.0.{s}" for s, name in enumerate(SENSORS)]


@dataclass
class TouchSensors:
    def __post_init__(self):
        super().__post_init__()
        for first, words in ((STATUS, status_words()), (RAW, raw_words())):
            self.input.update({first + i: w for i, w in enumerate(words)})
        for s, text in enumerate(fw_versions()):
            self.set_text(self.input, FW_VERSIONS + 10 * s, text)
