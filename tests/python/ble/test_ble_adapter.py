"""The central's adapter: none, two, power toggled, taken twice."""

import asyncio

from .ble_support import messages, until
from qz_device_sdk import ble
from tests.sim.ble import Adapter, tlvo_device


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
