"""Firmware updates against hands that would hold the line: one that stops reading after asking for
many chunks at once, one that refuses for ever, one that answers just inside the silence limit with
as many resends in a row as the bounds allow, and one that is slow but honest. All run at the
default limits and wait on simulated time for tens of seconds, so every case runs at once, each on
a port of its own (`outcomes`, gathered once for the module); each test reads its case's outcome.

They run natively only, not in the aarch64 stage: nothing in them depends on the architecture.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import logging
import os
from dataclasses import dataclass, field

import pytest

from qz_device_sdk import vorak
from hand_fixtures import BAUD
from test_dfu import ABORTED, COMPLETED, OTA, STARTED, STARTING, TRANSFER, Reports, expected_progress, image_file
from tests.sim import DfuFault, SimHand, V1Hand, V2Hand

F = vorak.VorakFirmwareType
PROTOCOLS = {"bootloader": (V2Hand, F.V2Standard, 60), "ota": (V1Hand, F.V1Standard, 499)}
STUCK = "DFU aborted: a write to the hand did not go out within 10000 ms"


@dataclass(frozen=True)
class Case:
    protocol: str
    fault: DfuFault
    size: int  # image bytes
    within: float  # seconds from start_dfu to the end, a generous wait


CASES = {
    # 3,000 chunks of a 200 KB image; 400 chunks of a 400 KB image.
    "bootloader_stops_reading": Case("bootloader", DfuFault.stops_reading(3000), 200_000, 30),
    "ota_stops_reading": Case("ota", DfuFault.stops_reading(400), 400_000, 30),
    "bootloader_refuses_for_ever": Case("bootloader", DfuFault.refuses_for_ever(), 3000, 30),
    "ota_refuses_for_ever": Case("ota", DfuFault.refuses_for_ever(), 3000, 30),
    # Each answer 9 s after its command, each chunk asked for five more times in a row.
    "bootloader_loops_slowly": Case("bootloader", DfuFault.slow(9.0, resends=5), 2400, 120),
    "ota_loops_slowly": Case("ota", DfuFault.slow(9.0, resends=5), 4000, 120),
    # 8 s of erasing before the first chunk, then 100 ms an answer.
    "bootloader_slow_but_honest": Case("bootloader", DfuFault.slow(0.1, first=8.0), 12_000, 120),
    "ota_slow_but_honest": Case("ota", DfuFault.slow(0.1, first=8.0), 50_000, 120),
}


@dataclass
class Outcome:
    image: bytes
    reports: Reports | None = None
    state: int | None = None  # the last state, None if the update did not end within the case's time
    seconds: float = 0.0
    sn: str | BaseException | None = None  # a second client's get_device_sn, queued during the update
    hand: object = None  # the hand's UpdateRecord
    records: list[str] = field(default_factory=list)  # the update records of every case, in order


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


async def _run_all(tmp_path) -> dict[str, Outcome]:
    outcomes = {name: Outcome(os.urandom(case.size)) for name, case in CASES.items()}
    loop = asyncio.get_running_loop()
    with contextlib.ExitStack() as stack:
        hands = {name: stack.enter_context(SimHand(PROTOCOLS[case.protocol][0]())) for name, case in CASES.items()}
        started, reads = {}, {}
        # The firmware type is read when an update starts: the bootloader's first, then the OTA's.
        for protocol in PROTOCOLS:
            vorak.init_config(PROTOCOLS[protocol][1])
            for name, case in CASES.items():
                if case.protocol != protocol:
                    continue
                hand, out = hands[name], outcomes[name]
                hand.inject_dfu(case.fault)
                out.reports = Reports()
                path = image_file(tmp_path, protocol, out.image, f"{name}.bin")
                # A second client of the port; its read, queued during the update, waits for the end.
                other = vorak.PyModbusClient(hand.port, BAUD, 1)
                started[name] = loop.time()
                await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, out.reports.state,
                                                                        out.reports.step)
                reads[name] = asyncio.ensure_future(other.get_device_sn(1))

        async def end(name):
            out = outcomes[name]
            with contextlib.suppress(asyncio.TimeoutError):
                out.state = await out.reports.end(timeout=CASES[name].within - (loop.time() - started[name]))
                out.seconds = loop.time() - started[name]
            try:
                out.sn = await asyncio.wait_for(reads[name], 10)
            except Exception as e:  # noqa: BLE001  (kept for the test to show)
                out.sn = e
            out.hand = hands[name].updates[-1] if hands[name].updates else None

        await asyncio.gather(*(end(name) for name in CASES))
    vorak.init_config(F.V1Touch)
    return outcomes


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    records = _Records()
    logger = logging.getLogger(OTA)
    logger.addHandler(records)
    gc.disable()  # the simulated hands must answer within the hand's 50 ms limit
    try:
        result = asyncio.run(_run_all(tmp_path_factory.mktemp("fw")))
    finally:
        gc.enable()
        logger.removeHandler(records)
    for out in result.values():
        out.records = records.texts
    return result


def _cases(*names):
    return pytest.mark.parametrize("name", names)


def _holds_the_line_back(out: Outcome, outcome: str):
    """The hand reset once the host let go of the line, and the second client's read went out."""
    assert out.hand.outcome == outcome
    assert out.hand.image is None
    assert out.sn == "SN12345"


@_cases("bootloader_stops_reading", "ota_stops_reading")
def test_hand_that_stops_reading_is_aborted_and_gives_the_line_back(outcomes, name):
    out = outcomes[name]
    assert out.state == ABORTED, out.reports.states
    assert out.seconds < CASES[name].within
    assert out.reports.states.count(ABORTED) == 1
    assert out.records.count(STUCK) == sum(1 for c in CASES.values() if c.fault.kind == "stops_reading")
    _holds_the_line_back(out, "stalled")


@pytest.mark.parametrize("name, error, refusal, times", [
    pytest.param("bootloader_refuses_for_ever", "DFU aborted: the bootloader refused Start Upgrade 4 times",
                 "Start Upgrade: pwd error", 4, id="bootloader_refuses_for_ever"),
    # The OTA exchange answers a refusal with nothing: the silence limit ends it.
    pytest.param("ota_refuses_for_ever", "DFU aborted: no answer from the hand for 10000 ms",
                 "Device failed to enter OTA mode, status: 13", 1, id="ota_refuses_for_ever"),
])
def test_hand_that_refuses_for_ever_is_aborted(outcomes, name, error, refusal, times):
    out = outcomes[name]
    assert out.state == ABORTED, out.reports.states
    assert out.seconds < CASES[name].within
    assert out.reports.states == [STARTING, ABORTED]
    assert out.records.count(error) == 1
    assert out.records.count(refusal) == times
    _holds_the_line_back(out, "refused")


@_cases("bootloader_loops_slowly", "ota_loops_slowly")
def test_hand_that_loops_slowly_is_aborted_at_the_time_its_image_allows(outcomes, hooks, name):
    case, out = CASES[name], outcomes[name]
    allowed = hooks.dfu_time_allowance_ms(case.protocol == "bootloader", case.size)
    assert out.state == ABORTED, out.reports.states
    assert out.seconds < case.within
    assert out.reports.states.count(ABORTED) == 1
    assert f"DFU aborted: the update ran past the {allowed} ms allowed for an image of {case.size} bytes" in out.records
    _holds_the_line_back(out, "looped")


@_cases("bootloader_slow_but_honest", "ota_slow_but_honest")
def test_hand_that_is_slow_but_honest_completes(outcomes, name):
    case, out = CASES[name], outcomes[name]
    assert out.state == COMPLETED, out.reports.states
    assert out.reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert out.reports.progress == expected_progress(case.size, PROTOCOLS[case.protocol][2])
    assert (out.hand.outcome, out.hand.image) == ("completed", out.image)
    assert out.sn == "SN12345"
