"""The central's adapter: none, two, power toggled, taken twice."""

import asyncio
import os
import signal
import time
import traceback

import pytest

from .ble_support import messages, until
from qz_device_sdk import ble
from tests.sim.ble import TLVO_DATA, Adapter, tlvo_device


async def test_no_bluez_then_no_adapter(bus, start_bluez, events, caplog):
    # Nothing owns org.bluez on the bus yet: the failure is logged, the awaitable still gives ().
    assert await ble.init_adapter() == ()
    errors = messages(caplog, level="ERROR")
    assert len(errors) == 1 and errors[0].startswith("Failed to initialize the central adapter: "
                                                     "org.freedesktop.DBus.Error.ServiceUnknown"), errors
    start_bluez(adapters=[])
    assert await ble.init_adapter() == ()
    assert messages(caplog, level="ERROR")[-1] == "Failed to initialize the central adapter: no Bluetooth adapter found"
    caplog.clear()
    assert await ble.connect("hci0/dev_C0_FF_EE_00_00_01") == ()
    assert await ble.disconnect("hci0/dev_C0_FF_EE_00_00_01") == ()
    assert await ble.start_scan() == ()
    assert messages(caplog) == ["No central adapter available.", "No central adapter available.",
                                "start_scan_with_uuids: []"]
    assert events.all == []  # no listener, no reports


async def test_two_adapters_the_first_is_taken(start_bluez, events, caplog):
    on_hci1 = tlvo_device("C0:FF:EE:00:00:11", adapter="hci1")
    on_hci0 = tlvo_device("C0:FF:EE:00:00:01")
    bluez = start_bluez([on_hci0, on_hci1], adapters=[Adapter("hci1", "00:00:00:00:00:11"), Adapter("hci0")])
    await ble.init_adapter()
    assert messages(caplog, level="INFO")[:2] == ['Using adapter: hci0 (00:1A:7D:DA:71:13, "qz-sim-hci0", powered)',
                                                  "Central adapter initialized."]
    assert messages(caplog, level="DEBUG")[0] == 'Other adapter: hci1 (00:00:00:00:00:11, "qz-sim-hci1", powered)'
    await ble.start_scan()
    await until(lambda: events.of("scan_result"), what="a scan result")
    await ble.stop_scan()
    assert {a[0] for a in events.of("scan_result")} == {on_hci0.id}
    assert {c[2] for c in bluez.call_log() if c[1].endswith("Discovery")} == {"/org/bluez/hci0"}


async def test_power_toggling(start_bluez, events, caplog):
    bluez = start_bluez([tlvo_device()])
    ble.set_adapter_state_callback(None)  # no callable: each report is logged as a failed call
    await ble.init_adapter()
    bluez.set_powered("hci0", False)
    bluez.set_powered("hci0", True)
    failed = lambda: [m for m in messages(caplog, "qz_device_sdk.python.ble.py_mod_ble")  # noqa: E731
                      if m.startswith("Error calling callback: PyErr { type: <class 'TypeError'>")]
    await until(lambda: len(failed()) == 2, what="two failed calls")
    events.register("adapter_state")

    await ble.start_scan()
    assert bluez.discovering()
    bluez.set_powered("hci0", False)  # a power-off ends every discovery
    await until(lambda: events.of("adapter_state") == [(2,)], what="PoweredOff")
    bluez.set_powered("hci0", True)
    await until(lambda: events.of("adapter_state") == [(2,), (1,)], what="PoweredOn")
    assert messages(caplog, "qz_device_sdk.ble.core", "INFO")[-2:] == ["run_adapter_state_callback: PoweredOff",
                                                                      "run_adapter_state_callback: PoweredOn"]
    assert "Central StateUpdate: PoweredOn" in messages(caplog, level="INFO")
    # The scan ended with the power-off: a new start is no "already running" refusal.
    bluez.clear_calls()
    await ble.start_scan()
    assert [c[1] for c in bluez.call_log()] == ["SetDiscoveryFilter", "StartDiscovery"]
    assert bluez.discovering()


async def test_adapter_state_without_a_callback(start_bluez, caplog):
    bluez = start_bluez()
    await ble.init_adapter()
    bluez.set_powered("hci0", False)
    await until(lambda: "Adapter state callback is not set" in messages(caplog, "qz_device_sdk.ble.core"))
    assert messages(caplog, "qz_device_sdk.ble.core") == ["run_adapter_state_callback: PoweredOff",
                                                          "Adapter state callback is not set"]


async def test_second_init_keeps_one_listener_on_one_connection(start_bluez, events, caplog):
    bluez = start_bluez([tlvo_device()])
    await asyncio.gather(ble.init_adapter(), ble.init_adapter())
    await ble.init_adapter()
    assert messages(caplog).count("Central adapter initialized.") == 3
    assert messages(caplog).count("Starting central event listener...") == 1
    bluez.set_powered("hci0", False)
    await until(lambda: events.of("adapter_state"))
    await asyncio.sleep(0.1)
    assert events.of("adapter_state") == [(2,)]  # once, not once per init
    hellos = [c for c in bluez.call_log() if c[1] == "GetManagedObjects"]
    assert len(hellos) == 1  # one connection, one snapshot


def run_forked(fn, limit=30.0):
    """The exit status of fn() run in a forked child (0 when it returns true); a child still running
    after `limit` seconds is killed and fails the test."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            status = 0 if fn() else 2
        except BaseException:  # noqa: BLE001 - told through the status, shown on stderr
            traceback.print_exc()
        finally:
            os._exit(status)
    deadline = time.monotonic() + limit
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the forked child did not finish within {limit} s")
        time.sleep(0.02)
    return os.waitstatus_to_exitcode(done[1])


def test_a_forked_child_scans_on_a_connection_of_its_own(start_bluez):
    # Not a coroutine: the child must not inherit a running event loop.
    dev = tlvo_device()
    advertising = tlvo_device("C0:FF:EE:00:00:02")  # a connected device no longer advertises
    bluez = start_bluez([dev, advertising])

    async def scan():
        found = []
        ble.set_scan_result_callback(lambda device_id, result: found.append(device_id))
        await ble.init_adapter()
        await ble.start_scan()
        await until(lambda: advertising.id in found, what="a scan result")
        await ble.stop_scan()
        return True

    received = []

    async def hear(value):
        assert bluez.notify(dev, TLVO_DATA, value)
        await until(lambda: value in received, what="a notification")

    async def connect():
        await ble.connect(dev.id)
        await hear(b"\x01")

    assert asyncio.run(scan())
    ble.set_received_data_callback(lambda device_id, data: received.append(bytes(data)))
    asyncio.run(connect())  # the parent forks with a device connected and notifying
    assert run_forked(lambda: asyncio.run(asyncio.wait_for(scan(), 5))) == 0
    parent, child = bluez.clients()  # the child called BlueZ from a connection of its own
    assert asyncio.run(scan())  # and the parent's central goes on
    asyncio.run(hear(b"\x02"))
    assert received == [b"\x01", b"\x02"]
    assert len(bluez.clients()) == 2
    starts = [c[2] for c in bluez.call_log() if c[1] == "StartDiscovery"]
    assert len(starts) == 3
