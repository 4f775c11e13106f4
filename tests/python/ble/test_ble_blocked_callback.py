"""A received-data callback that blocks holds up its device's later calls and nothing else: another
device's notifications, the central's operations, 16 hands on lines of their own and 16 kits go on,
at the default worker count and with 2 workers; once it returns, its device's notifications follow
in order."""

import asyncio
import threading

import pytest

import qz_device_sdk
from qz_device_sdk import ble
from bystanders import HANDS, KITS, LIMIT, Bystanders, Fleet
from tests.sim.ble import TLVO_DATA, tlvo_device

from .ble_support import connected, until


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
