"""Connections: the set-up and its D-Bus calls, notifications, disconnection, failures, a lost bus, a
restarted BlueZ."""

import asyncio
import contextlib
import os
import time

import pytest

from .ble_support import connected, messages, until
from qz_device_sdk import ble
from tests.sim.ble import (BATTERY_LEVEL, INFO_UUIDS, TLVO_DATA, TLVO_SERVICE, TLVO_WRITE, Char, Service, gatt,
                           qualbe_device, tlvo_device)

DEV = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED = 0, 1, 2, 3


def uuid_of(bluez, path):
    return bluez.run(lambda: bluez._chars[path].uuid)


async def test_connect_sequence_and_its_calls(start_bluez, events, caplog):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)
    events.all.clear()
    assert await ble.connect(id=dev.id) == ()
    assert [k for k, _ in events.all] == ["connection_state", "device_info", "connection_state"]
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    info = events.of("device_info")[0]
    assert info[0] == dev.id
    assert [getattr(info[1], f) for f in ("manufacturer", "model", "serial", "hardware", "firmware")] == [
        "QZ Devices", "Tlvo One", "SN-0001", "rev B", "1.4.2"]

    calls = [(c[0].split(".")[-1], c[1], uuid_of(bluez, c[2]) if c[0] == CHAR else c[2], *c[3:])
             for c in bluez.call_log()]
    assert calls == [
        ("Device1", "Connect", dev.path),
        ("Properties", "Get", dev.path, "ServicesResolved"),
        ("GattCharacteristic1", "StartNotify", TLVO_DATA),
        ("GattCharacteristic1", "StartNotify", BATTERY_LEVEL),
        ("GattCharacteristic1", "ReadValue", BATTERY_LEVEL),
        *[("GattCharacteristic1", "ReadValue", INFO_UUIDS[k])
          for k in ("manufacturer", "model", "serial", "hardware", "firmware")],
    ]
    log = messages(caplog)
    assert log.index("Read battery level: 87") < log.index(
        'Device info: BLEDeviceInfo { manufacturer: "QZ Devices", model: "Tlvo One", serial: "SN-0001", '
        'hardware: "rev B", firmware: "1.4.2" }') < log.index(f'Successfully connected to peripheral: "{dev.id}"')
    assert f"connect_ble, peripheral_id: {dev.path}" in log
    assert "RX Characteristic: Characteristic { uuid: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9, service_uuid: " \
           "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, properties: NOTIFY, descriptors: " \
           "[00002902-0000-1000-8000-00805f9b34fb] }" in log
    # BlueZ signals the read battery value as a change of Value: no notification for it.
    await asyncio.sleep(0.2)
    assert events.of("battery_level") == []

    bluez.notify(dev, BATTERY_LEVEL, b"\x64\x01")
    await until(lambda: events.of("battery_level"), what="a battery notification")
    assert events.of("battery_level") == [(dev.id, 100)]
    assert "QZ Tlvo 01, battery level: 100" in messages(caplog, level="DEBUG")

    assert await ble.disconnect(dev.id) == ()
    await until(lambda: events.states(dev.id)[-1] == DISCONNECTED, what="Disconnected")
    assert events.states(dev.id) == [CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED]
    assert f"Successfully disconnected from peripheral: {dev.path}" in messages(caplog)


async def test_without_device_info_callback_nothing_is_read(start_bluez, caplog):
    dev = qualbe_device()
    bluez = await connected(start_bluez, dev)
    states = []
    ble.set_connection_state_callback(lambda device_id, state: states.append(state))
    await ble.connect(dev.id)
    assert states == [CONNECTING, CONNECTED]
    assert [c[1] for c in bluez.call_log()] == ["Connect", "Get", "StartNotify", "StartNotify", "ReadValue"]
    assert not any(m.startswith("Device info: ") for m in messages(caplog))


BROKEN_INFO = {"manufacturer": b"A\xffB", "serial": b"SN\x00 ", "hardware": "rev C", "firmware": "2.0"}


@pytest.mark.parametrize("services,record,read,info", [
    pytest.param(gatt(battery=None), "Battery characteristic not found.", False, None, id="no_battery"),
    pytest.param(gatt(battery=b""), None, False, None, id="empty_battery"),
    pytest.param([Service(TLVO_SERVICE, [Char(TLVO_DATA, ["notify"]), Char(TLVO_WRITE, ["write"])]),
                  Service("0000180f-0000-1000-8000-00805f9b34fb",
                          [Char(BATTERY_LEVEL, ["read", "notify"], read_error="org.bluez.Error.Failed: Not paired")])],
                 "Failed to read battery level: org.bluez.Error.Failed: Not paired", False, None,
                 id="battery_read_fails"),
    pytest.param(gatt(info=BROKEN_INFO), None, True, ["A\ufffdB", "", "SN\x00 ", "rev C", "2.0"],
                 id="device_info_texts"),
])
async def test_connection_variants(start_bluez, events, caplog, services, record, read, info):
    dev = tlvo_device(services=services)
    await connected(start_bluez, dev)
    await ble.connect(dev.id)
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    log = messages(caplog)
    if record:
        assert record in log
    assert ("Read battery level: 87" in log) == read
    if info:
        got = events.of("device_info")[0][1]
        assert [got.manufacturer, got.model, got.serial, got.hardware, got.firmware] == info


@pytest.mark.parametrize("services,failure", [
    pytest.param([Service(TLVO_SERVICE, [Char(TLVO_WRITE, ["write"])])], "Notify characteristic not found",
                 id="no_notify"),
    pytest.param([Service(TLVO_SERVICE, [Char(TLVO_DATA, ["notify"])])], "Write characteristic not found",
                 id="no_write"),
])
async def test_unusable_device_is_disconnected(start_bluez, events, caplog, services, failure):
    dev = tlvo_device(services=services)
    bluez = await connected(start_bluez, dev)
    await ble.connect(dev.id)
    assert f"Failed to connect to peripheral: {failure}" in messages(caplog, level="ERROR")
    # Left connected it would stay subscribed with nobody listening: it is disconnected first.
    assert [c[1] for c in bluez.call_log()][-1] == "Disconnect"
    assert bluez.run(lambda: not bluez._objects[dev.path]["org.bluez.Device1"]["Connected"].value)
    await asyncio.sleep(0.1)
    assert events.states(dev.id)[:2] == [CONNECTING, DISCONNECTED]


async def test_services_that_never_resolve(start_bluez, events, caplog, hooks):
    hooks.set_ble_services_limit(300)
    dev = tlvo_device(resolve_services=False)
    bluez = await connected(start_bluez, dev)
    start = time.monotonic()
    await ble.connect(dev.id)
    assert time.monotonic() - start < 3
    assert "Failed to connect to peripheral: services not resolved within 0.3 s" in messages(caplog, level="ERROR")
    assert [c[1] for c in bluez.call_log()] == ["Connect", "Get", "Disconnect"]
    assert events.states(dev.id)[:2] == [CONNECTING, DISCONNECTED]


async def test_connect_refused(start_bluez, events, caplog):
    dev = tlvo_device(connect_error="org.bluez.Error.Failed: le-connection-abort-by-local")
    bluez = await connected(start_bluez, dev)
    await ble.connect(dev.id)
    assert events.states(dev.id) == [CONNECTING, DISCONNECTED]
    assert messages(caplog, level="ERROR") == [
        "Failed to connect to peripheral: org.bluez.Error.Failed: le-connection-abort-by-local"]
    assert [c[1] for c in bluez.call_log()] == ["Connect"]


async def test_notifications_in_order_across_reconnects(start_bluez, events):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)
    sent = 0

    async def burst(n):
        nonlocal sent
        for _ in range(n):
            assert bluez.notify(dev, TLVO_DATA, sent.to_bytes(2, "little"))
            sent += 1
        await until(lambda: len(events.of("received_data")) == sent, what=f"{sent} notifications")

    await ble.connect(dev.id)
    await burst(50)
    await ble.connect(dev.id)  # again, without a disconnection
    await burst(50)
    await ble.disconnect(dev.id)
    await until(lambda: events.states(dev.id)[-1] == DISCONNECTED)
    await ble.connect(dev.id)
    await burst(50)
    bluez.run(bluez._drop_connection, dev)  # the link is lost
    await until(lambda: events.states(dev.id)[-1] == DISCONNECTED)
    await ble.connect(dev.id)
    await burst(50)
    bluez.notify(dev, TLVO_DATA, b"")
    await until(lambda: len(events.of("received_data")) > sent, what="the last notification")
    await asyncio.sleep(0.2)  # and none after it
    data = [d for _, d in events.of("received_data")]
    assert data == [i.to_bytes(2, "little") for i in range(200)] + [b""]  # none lost, none twice
    assert {i for i, _ in events.of("received_data")} == {dev.id}


async def test_notifications_sent_during_the_set_up_come_after_connected(start_bluez, events):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)
    start_notify = bluez._start_notify

    def subscribe_then_notify(msg, path):  # the device talks as soon as it is subscribed
        handled = start_notify(msg, path)
        if bluez._chars[path].uuid == TLVO_DATA:
            for i in range(20):
                bluez._notify(dev, TLVO_DATA, bytes([i]))
        return handled
    bluez._start_notify = subscribe_then_notify
    events.all.clear()
    await ble.connect(dev.id)  # the battery and device-information reads are still to come
    for i in range(20, 40):
        assert bluez.notify(dev, TLVO_DATA, bytes([i]))
    await until(lambda: len(events.of("received_data")) == 40, what="40 notifications")
    await asyncio.sleep(0.1)
    assert [d for _, d in events.of("received_data")] == [bytes([i]) for i in range(40)]
    kinds = [k for k, _ in events.all]
    assert kinds.index("received_data") > kinds.index("device_info")
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    assert kinds.index("received_data") > [i for i, (k, a) in enumerate(events.all)
                                           if k == "connection_state" and a[1] == CONNECTED][0]


@pytest.mark.parametrize("device_id", ["", "/org/bluez/hci0/dev_C0_FF_EE_00_00_01", "hci0/dev_C0:FF:EE:00:00:01",
                                       "hci0/dev-1", "hci0/dev_1/"])
async def test_malformed_ids(start_bluez, events, caplog, device_id):
    start_bluez()
    await ble.init_adapter()
    await ble.connect(device_id)
    await ble.disconnect(device_id)
    assert events.of("connection_state") == [(device_id, DISCONNECTED)]
    errors = messages(caplog, level="ERROR")
    assert len(errors) == 2
    assert errors[0].startswith("Failed to connect to peripheral: ") and "no valid D-Bus object path" in errors[0]
    assert errors[1].startswith("Failed to disconnect from peripheral: ")


async def test_unknown_device(start_bluez, events, caplog):
    start_bluez()
    await ble.init_adapter()
    unknown = "hci0/dev_00_11_22_33_44_55"
    await ble.connect(unknown)
    await ble.disconnect(unknown)
    assert events.states(unknown) == [CONNECTING, DISCONNECTED, DISCONNECTING]
    assert messages(caplog, level="ERROR") == [
        f"Failed to connect to peripheral: Device /org/bluez/{unknown} not found",
        f"Failed to disconnect from peripheral: Device /org/bluez/{unknown} not found"]


@pytest.mark.parametrize("call,error", [
    pytest.param(lambda: ble.connect(5), "argument 'id': 'int' object cannot be converted to 'PyString'", id="int"),
    pytest.param(lambda: ble.connect(), "connect() missing 1 required positional argument: 'id'", id="missing"),
    pytest.param(lambda: ble.disconnect("a", "b"), "disconnect() takes 1 positional arguments but 2 were given",
                 id="surplus"),
    pytest.param(lambda: ble.init_adapter(1), None, id="init_argument"),
])
async def test_argument_errors(call, error):
    with pytest.raises(TypeError) as e:
        call()
    if error:
        assert str(e.value) == error


def test_awaitables_need_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        ble.connect("hci0/dev_1")


async def test_raising_callback_is_logged_and_the_stream_goes_on(start_bluez, events, caplog):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)
    got = []

    def flaky(device_id, data):
        got.append(data)
        if len(got) == 1:
            raise ValueError("first one fails")
    ble.set_received_data_callback(flaky)
    await ble.connect(dev.id)
    bluez.notify(dev, TLVO_DATA, b"\x01")
    bluez.notify(dev, TLVO_DATA, b"\x02")
    await until(lambda: len(got) == 2, what="both notifications")
    errors = messages(caplog, "qz_device_sdk.python.ble.py_mod_ble", "ERROR")
    assert len(errors) == 1
    assert errors[0].startswith("Error calling callback: PyErr { type: <class 'ValueError'>, value: "
                                "ValueError('first one fails'), traceback: Some(<traceback object at 0x")
    assert errors[0].endswith(">) }")


async def test_bus_daemon_killed_while_connected(bus, start_bluez, events, caplog):
    dev = tlvo_device()
    await connected(start_bluez, dev)
    await ble.connect(dev.id)
    await ble.start_scan()
    bus.kill()
    await until(lambda: events.states(dev.id)[-1:] == [DISCONNECTED], what="Disconnected")
    await until(lambda: "central.events stopped." in messages(caplog))
    start = time.monotonic()
    assert await ble.connect(dev.id) == ()
    assert await ble.start_scan() == ()
    assert await ble.init_adapter() == ()
    assert await ble.stop_scan() == ()
    assert await ble.disconnect(dev.id) == ()
    assert time.monotonic() - start < 2  # fails at once, never waits for a time-out
    assert events.states(dev.id) == [CONNECTING, CONNECTED, DISCONNECTED, CONNECTING, DISCONNECTED, DISCONNECTING]
    lost = (f"D-Bus connection lost (the system bus at {bus.address}); call init_adapter() again once the bus is "
            "back")
    errors = messages(caplog, level="ERROR")
    assert errors[0] == "Failed to connect to peripheral: D-Bus connection lost"
    assert errors[1] == f"Failed to start scan: {lost}"
    assert errors[2].startswith("Failed to initialize the central adapter: org.freedesktop.DBus.Error.NoServer")
    assert errors[3:] == [f"Failed to stop scan: {lost}", "Failed to disconnect from peripheral: D-Bus connection lost"]

    # Every call on the lost bus is told, as connect and disconnect are: none looks like a scan.
    caplog.clear()
    for _ in range(3):
        assert await ble.start_scan() == ()
        assert await ble.stop_scan() == ()
    assert messages(caplog, level="ERROR") == [f"Failed to start scan: {lost}", f"Failed to stop scan: {lost}"] * 3
    assert [r for r in caplog.records if r.levelname == "WARNING"] == []

    # The remedy: a new bus at the same address with BlueZ on it, then init_adapter.
    bus.restart()
    bluez = start_bluez([dev])
    assert await ble.init_adapter() == ()
    await scan_until_seen(events, dev)
    events.all.clear()
    await ble.connect(dev.id)
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    for i in range(50):
        assert bluez.notify(dev, TLVO_DATA, bytes([i]))
    await until(lambda: len(events.of("received_data")) == 50, what="50 notifications")
    assert events.of("received_data") == [(dev.id, bytes([i])) for i in range(50)]

    # A second lost bus is told the same way.
    caplog.clear()
    bus.kill()
    await until(lambda: events.states(dev.id)[-1:] == [DISCONNECTED], what="Disconnected")
    assert await ble.start_scan() == ()
    assert messages(caplog, level="ERROR") == [f"Failed to start scan: {lost}"]


async def scan_until_seen(events, dev):
    """A scan that reports `dev`: BlueZ knows a device again once it has seen it advertise."""
    for kind in ("scan_result", "device_discovered"):
        events.register(kind)  # the last stop_scan took them out
    before = len(events.of("scan_result"))
    await ble.start_scan()
    await until(lambda: [a for a in events.of("scan_result")[before:] if a[0] == dev.id], what="a scan result")
    await ble.stop_scan()


@pytest.mark.parametrize("graceful,init_again", [(False, False), (False, True), (True, False)],
                         ids=["crash", "crash_then_init_adapter", "stop_then_start"])
async def test_bluez_restarts_while_connected_and_scanning(start_bluez, events, caplog, graceful, init_again):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)
    await ble.connect(dev.id)
    for kind in ("scan_result", "device_discovered"):
        events.register(kind)
    await ble.start_scan()
    old_owner = bluez.owner()
    bluez.restart(graceful=graceful)
    assert bluez.owner() != old_owner
    await until(lambda: events.states(dev.id)[-1:] == [DISCONNECTED], what="Disconnected")
    if init_again:
        await ble.init_adapter()
    events.all.clear()
    # The scan ended with its BlueZ: this start is no "already running" refusal.
    await scan_until_seen(events, dev)
    assert [c[1] for c in bluez.call_log() if c[1].endswith("Discovery")][-2:] == ["StartDiscovery", "StopDiscovery"]
    result = [a[1] for a in events.of("scan_result") if a[0] == dev.id][0]
    assert (result.name, result.battery_level, result.is_in_pairing_mode) == ("QZ Tlvo 01", 85, True)
    assert [a[0] for a in events.of("device_discovered")] == [dev.id]  # it appeared once at the new BlueZ

    await ble.connect(dev.id)
    assert bluez.notify(dev, TLVO_DATA, b"\x07")
    bluez.set_powered("hci0", False)
    await until(lambda: events.of("adapter_state") and events.states(dev.id)[-1] == DISCONNECTED,
                what="PoweredOff and the link it ended")
    await asyncio.sleep(0.2)
    assert events.of("received_data") == [(dev.id, b"\x07")]
    assert events.of("adapter_state") == [(2,)]
    assert events.states(dev.id) == [CONNECTING, CONNECTED, DISCONNECTED]
    core = messages(caplog, "qz_device_sdk.ble.core")
    assert core.count(f"run_connection_state_callback: {dev.id}, Disconnected") == 2  # once per link
    # One listener on one connection throughout, and the returned BlueZ's objects read once.
    assert messages(caplog).count("Starting central event listener...") == 1
    assert [c[1] for c in bluez.call_log()].count("GetManagedObjects") == 1


async def test_five_restarts_leave_no_fds_or_threads(start_bluez, events, hooks):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)

    async def connect_then_restart():
        await ble.connect(dev.id)
        assert events.states(dev.id)[-1] == CONNECTED
        bluez.restart()
        await until(lambda: events.states(dev.id)[-1] == DISCONNECTED, what="Disconnected")
        await scan_until_seen(events, dev)

    def counts():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))

    await connect_then_restart()  # the runtimes and their threads are up from here on
    # Counted with no caller thread: one that a turn sent off the central's worker (a turn a loaded
    # machine held up past the worker's share), or an earlier test's, lingers a while after its work.
    await until(lambda: hooks.caller_threads() == 0, timeout=10, what="the caller threads' end")
    before = counts()
    for _ in range(5):
        await connect_then_restart()
    with contextlib.suppress(AssertionError):  # what the last restart let go of may take a moment to go
        await until(lambda: counts() == before, timeout=10)
    assert counts() == before
    assert events.states(dev.id) == [CONNECTING, CONNECTED, DISCONNECTED] * 6
