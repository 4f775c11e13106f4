"""Calls that BlueZ or the bus refuse: each refusal is told by one Error record, also where it used to
be dropped."""

import asyncio
import logging

import pytest

from .ble_support import connected
from qz_device_sdk import ble
from tests.sim.ble import INFO_UUIDS, gatt, tlvo_device

CONNECTING, CONNECTED = 0, 1


async def stop_discovery_refused(start_bluez, events, caplog):
    bluez = start_bluez([tlvo_device()], refuse={"StopDiscovery": "org.bluez.Error.Failed: Input/output error"})
    await ble.init_adapter()
    assert await ble.start_scan() == ()
    assert await ble.stop_scan() == ()
    assert bluez.discovering()  # BlueZ goes on discovering for this client: the record alone says so


async def device_info_read_refused(start_bluez, events, caplog):
    services = gatt()
    model = next(c for s in services for c in s.chars if c.uuid == INFO_UUIDS["model"])
    model.read_error = "org.bluez.Error.NotPermitted: Read not permitted"
    dev = tlvo_device(services=services)
    await connected(start_bluez, dev)
    caplog.clear()  # the scan that made the device known
    assert await ble.connect(dev.id) == ()
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    info = events.of("device_info")[0][1]
    assert (info.manufacturer, info.model, info.serial) == ("QZ Devices", "", "SN-0001")


async def name_owner_refused(start_bluez, events, caplog):
    start_bluez([tlvo_device()])
    assert await ble.init_adapter() == ()  # the objects are read; BlueZ's signals would go unheard


GET_NAME_OWNER = 'send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" ' \
                 'send_member="GetNameOwner"'


@pytest.mark.parametrize("bus,refused,logger,record", [
    pytest.param((), stop_discovery_refused, "qz_device_sdk.ble.lib",
                 "Failed to stop scan: org.bluez.Error.Failed: Input/output error", id="StopDiscovery"),
    pytest.param((), device_info_read_refused, "qz_device_sdk.ble.lib",
                 "Failed to read device info (Model Number String): org.bluez.Error.NotPermitted: Read not permitted",
                 id="ReadValue_device_info"),
    pytest.param([GET_NAME_OWNER], name_owner_refused, "qz_device_sdk.ble.bluez",
                 "Failed to read the owner of org.bluez: org.freedesktop.DBus.Error.AccessDenied: Rejected send "
                 "message", id="GetNameOwner"),
], indirect=["bus"])
async def test_a_refusal_once_dropped_is_one_error_record(bus, start_bluez, events, caplog, refused, logger, record):
    await refused(start_bluez, events, caplog)
    told = [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(told) == 1 and told[0][:2] == (logger, "ERROR") and told[0][2].startswith(record), told


async def test_a_cancelled_wait_is_no_refusal(start_bluez, events, caplog):
    start_bluez([tlvo_device()], start_delay=0.5)
    await ble.init_adapter()
    with pytest.raises(asyncio.TimeoutError):  # cancelled while StartDiscovery waits for its reply
        await asyncio.wait_for(ble.start_scan(), 0.1)
    await asyncio.sleep(0.6)  # the reply came meanwhile
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
