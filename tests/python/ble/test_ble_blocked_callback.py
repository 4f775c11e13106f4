"""A received-data callback that blocks, or that is slower than its device, holds up its device's
later calls and nothing else: another device's notifications, the central's operations, 16 hands on
lines of their own and 16 kits go on, at the default worker count and with 2 workers; its device's
notifications follow in order, and those its lane dropped are told."""

import asyncio
import re
import threading
import time

import pytest

import qz_device_sdk
from qz_device_sdk import ble
from bystanders import HANDS, KITS, LIMIT, Bystanders, Fleet
from tests.sim.ble import TLVO_DATA, tlvo_device

from .ble_support import connected, messages, until


@pytest.mark.parametrize("workers", [pytest.param(None, id="default_workers"), pytest.param(2, id="two_workers")])
async def test_a_blocked_data_callback_holds_up_only_its_device(start_bluez, workers):
    if workers is not None:
        assert qz_device_sdk._testing.set_bridge_workers(workers)
    blocked, other = tlvo_device(), tlvo_device(address="C0:FF:EE:00:00:03", name="QZ Tlvo 03")
    bluez = await connected(start_bluez, blocked, other)
    entered, release = threading.Event(), threading.Event()
    got = {blocked.id: [], other.id: []}

    def received(device_id, value):
        got[device_id].append(value[0])
        if device_id == blocked.id and len(got[device_id]) == 1:
            entered.set()
            release.wait(30)

    ble.set_received_data_callback(received)
    with Fleet(hands=HANDS, kits=KITS) as fleet:
        bystanders = Bystanders(fleet.hands, fleet.kits)
        qz_device_sdk.set_msg_resp_callback(bystanders.heard)
        try:
            await bystanders.open()
            await ble.connect(blocked.id)
            assert bluez.notify(blocked, TLVO_DATA, b"\x01")
            await until(entered.is_set, what="the blocked call")
            for i in range(2, 6):
                assert bluez.notify(blocked, TLVO_DATA, bytes([i]))
            await asyncio.wait_for(ble.connect(other.id), LIMIT)
            for i in range(1, 4):
                assert bluez.notify(other, TLVO_DATA, bytes([i]))
            await until(lambda: got[other.id] == [1, 2, 3], what="the other device's notifications")
            await bystanders.answer()
            assert got[blocked.id] == [1] and not release.is_set()  # all that while it blocked
        finally:
            release.set()
    await until(lambda: len(got[blocked.id]) == 5, what="the held notifications")
    assert got[blocked.id] == [1, 2, 3, 4, 5]


# The pause the README states: how long another BLE device's events wait, at most about, for a
# callback of a device that does not keep up.
PAUSE = 0.05
# What this machine may add to a notification's way to its callback beside that pause (the bus, the
# interpreter lock, a loaded machine), over what the same notification took with nothing slow; and
# to a scan's start and stop, over what they took then.
MARGIN = 0.3
SCAN_MARGIN = 1.0
SECONDS = 4


def sent_and_waited(value):
    """The sequence number of a simulator's stream notification and its age now, in seconds."""
    return int.from_bytes(value[:8], "little"), (time.monotonic_ns() - int.from_bytes(value[8:16], "little")) / 1e9


@pytest.mark.parametrize("workers", [pytest.param(None, id="default_workers"), pytest.param(2, id="two_workers")])
@pytest.mark.parametrize("rate,takes,size", [
    pytest.param(250, 0.040, 8192, id="40ms_a_call_at_250_per_s"),  # values large enough that its lane drops some
    pytest.param(100, 0.020, 20, id="20ms_a_call_at_100_per_s"),
])
async def test_a_callback_slower_than_its_device_holds_up_no_other(start_bluez, caplog, workers, rate, takes, size):
    """Device A notifies at `rate` for some seconds and its data callback takes `takes` a call (never
    one long block), while device B notifies at 20/s and the central scans: each of B's
    notifications reaches the callback within the README's pause of the simulator sending it, and
    a scan starts and stops meanwhile as fast as before. A's calls come in order, and those its lane
    dropped are told: with the calls made they add up to what A sent."""
    if workers is not None:
        assert qz_device_sdk._testing.set_bridge_workers(workers)
    caplog.set_level("WARNING", logger="qz_device_sdk.ble.lib")
    slow, other = tlvo_device(), tlvo_device(address="C0:FF:EE:00:00:03", name="QZ Tlvo 03")
    bluez = await connected(start_bluez, slow, other)
    hurry = threading.Event()
    got = {slow.id: [], other.id: []}

    def received(device_id, value):
        got[device_id].append(sent_and_waited(value))
        if device_id == slow.id and not hurry.is_set():
            time.sleep(takes)

    ble.set_received_data_callback(received)
    await ble.connect(slow.id)
    await ble.connect(other.id)

    def stream(device, count, every, size=20):
        return asyncio.wrap_future(asyncio.run_coroutine_threadsafe(
            bluez.stream(device, TLVO_DATA, count, every, size), bluez._loop))

    async def scan_round():
        began = time.monotonic()
        await ble.start_scan()
        await ble.stop_scan()
        return time.monotonic() - began

    # With nothing slow: what a notification of B's and a scan take on this machine now.
    scanned_before = await scan_round()
    await stream(other, 20, 20.0)
    await until(lambda: len(got[other.id]) == 20, what="B's notifications")
    before = max(waited for _, waited in got[other.id])
    got[other.id].clear()

    streams = asyncio.gather(stream(slow, rate * SECONDS, rate, size), stream(other, 20 * SECONDS, 20.0))
    await asyncio.sleep(1)
    scanned = await scan_round()
    sent, _ = await streams
    await until(lambda: len(got[other.id]) == 20 * SECONDS, timeout=10, what="B's notifications")
    late = [(seq, round(waited, 3)) for seq, waited in got[other.id] if waited > before + PAUSE + MARGIN]
    assert not late, f"of {len(got[other.id])}, late (before: {before:.3f} s): {late[:10]}"
    assert [seq for seq, _ in got[other.id]] == list(range(20 * SECONDS))
    assert scanned < scanned_before + PAUSE + SCAN_MARGIN, (scanned, scanned_before)

    hurry.set()
    dropped = lambda: sum(int(re.search(r"fell behind, (\d+) events dropped", m).group(1))
                          for m in messages(caplog, level="WARNING") if slow.id in m and "fell behind" in m)
    await until(lambda: len(got[slow.id]) + dropped() == sent, timeout=20, what="A's calls and drops")
    seqs = [seq for seq, _ in got[slow.id]]
    assert seqs == sorted(set(seqs)) and seqs[-1] == sent - 1
    if size > 1000:
        assert dropped() > 0
