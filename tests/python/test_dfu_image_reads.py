"""Reading and checking the firmware image of an OTA update, which may be large and sit on slow
storage, and may have its metadata changed all along: other hands on the update's worker answer as
fast as without the update, and the checks cost the update a bounded share of its time.

Both measure time against a baseline measured in the same test, with generous margins; storage is
made slow by a test hook (each read of the image takes at least a given time). They run natively
only, not in the aarch64 stage."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import struct
import time

import pytest

import qz_device_sdk
from qz_device_sdk import vorak
from bystanders import BAUD, in_fresh_interpreter
from conftest import records
from hand_fixtures import firmware  # noqa: F401  (fixture)
from test_dfu import COMPLETED, OTA, TRANSFER, MetadataChurn, Reports, hand, image_file  # noqa: F401  (fixture)
from tests.sim import DfuFault
from tests.sim.fleet import Fleet

BYSTANDERS = 3
IMAGE_MIB = 256


def large_ota_file(path, mib):
    """An OTA file of `mib` MiB of real bytes (no holes: every block is read), each MiB of its own;
    its trailer claims them all as the image. The CRC in it is never checked: the update does not
    get that far."""
    base = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for i in range(mib):
            base[:8] = i.to_bytes(8, "little")
            f.write(base)
        f.write(struct.pack(">I", mib << 20) + bytes(6) + struct.pack(">H", 1) + bytes(8))


class Latencies:
    """The bystanders' calls, each hand one after another, kept by the phase they were made in."""

    def __init__(self, clients):
        self.clients, self.phase, self.worst = clients, "baseline", {}
        self._stop = asyncio.Event()

    async def _calls(self, client):
        while not self._stop.is_set():
            for name, call in (("get_finger_positions", lambda: client.get_finger_positions(1)),
                               ("get_device_info", lambda: client.get_device_info(1))):
                phase, began = self.phase, time.perf_counter()
                await asyncio.wait_for(call(), 10)
                key = (phase, name)
                self.worst[key] = max(self.worst.get(key, 0.0), time.perf_counter() - began)

    async def __aenter__(self):
        self._tasks = [asyncio.ensure_future(self._calls(c)) for c in self.clients]
        return self

    async def __aexit__(self, *exc):
        self._stop.set()
        await asyncio.gather(*self._tasks)


async def test_other_hands_on_the_updates_worker_while_a_large_image_is_read_and_checked(request, tmp_path):
    """One worker for every line (a board with few cores), three hands answering calls on it, and an
    update of a 256 MiB image whose reads take 2 ms each (slow storage): while the image is read at
    the start (two seconds and more) and while it is checked again every 100 ms after its file is
    touched, chmod-ed and appended to, the other hands' calls take no longer than without the update,
    give or take the noise of a loaded machine."""
    if not in_fresh_interpreter(request):
        return
    assert qz_device_sdk._testing.set_bridge_workers(1)
    vorak.init_config(vorak.VorakFirmwareType.V1Standard)
    path = str(tmp_path / "large.bin")
    large_ota_file(path, IMAGE_MIB)
    hooks = qz_device_sdk._testing
    try:
        # The updating hand in a process of its own: it keeps the image it takes in memory.
        with Fleet(hands=1, model="v1") as updating, Fleet(hands=BYSTANDERS, model="v1") as fleet:
            clients = [vorak.PyModbusClient(port, BAUD, 1) for port in fleet.hands]
            reports = Reports()
            async with Latencies(clients) as calls:
                await asyncio.sleep(2)
                hooks.set_image_read_pause_us(2000)
                calls.phase = "start"
                began = time.perf_counter()
                await vorak.PyModbusClient(updating.hands[0], BAUD, 1).start_dfu(1, path, 0, reports.state, reports.step)
                read_for = time.perf_counter() - began
                calls.phase = "checked"
                with MetadataChurn(path) as churn:
                    await asyncio.sleep(2.5)
                assert reports.states[-1] == TRANSFER  # still going
            assert read_for > 2.0  # 1024 reads of 2 ms at least
            assert churn.changes >= 20
            for name in ("get_finger_positions", "get_device_info"):
                baseline = calls.worst["baseline", name]
                for phase in ("start", "checked"):
                    assert calls.worst[phase, name] < 3 * baseline + 0.1, (phase, name, calls.worst)
    finally:
        hooks.set_image_read_pause_us(0)
        os.unlink(path)


@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_checks_of_a_file_that_keeps_changing_cost_the_update_a_bounded_share(hand, tmp_path, caplog):
    """A 4 MiB image on slow storage (50 ms a read: reading it through takes 0.8 s), from which the
    hand asks for 30 chunks spread over it, once as it is and once touched, chmod-ed and appended to
    every 100 ms: each change calls for the image to be read through again before the next chunk,
    but the checks hold the chunks for at most 1 s plus an eighth of the update's time. Reading it
    through for every chunk would take 24 s more."""
    caplog.set_level(logging.DEBUG)
    image = os.urandom(4 << 20)
    path = image_file(tmp_path, "ota", image)
    offsets = [k * (len(image) // 30) for k in range(30)]
    hooks = qz_device_sdk._testing
    took = {}
    try:
        hooks.set_image_read_pause_us(50_000)
        for churning in (False, True):
            hand.inject_dfu(DfuFault.asks_for(*offsets))
            reports = Reports()
            with MetadataChurn(path) if churning else contextlib.nullcontext() as churn:
                await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, reports.state, reports.step)
                began = time.perf_counter()
                assert await reports.end(timeout=60) == COMPLETED
                took[churning] = time.perf_counter() - began
            update = hand.updates[-1]
            assert [offset for offset, _ in update.chunks] == offsets
            assert all(data == image[offset:offset + len(data)] for offset, data in update.chunks)
        assert churn.changes >= 20
        assert took[True] < took[False] * 1.25 + 1.0 + 1.0, took
        assert records(caplog, OTA, logging.ERROR) == []
    finally:
        hooks.set_image_read_pause_us(0)

