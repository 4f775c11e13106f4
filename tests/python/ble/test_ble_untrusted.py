"""What reaches the central from the bus is untrusted: a second client may send it any signal, and
a faulty BlueZ may send any type. Only org.bluez's owner speaks for BlueZ, only the bus for names,
and what cannot be understood is skipped, never read."""

import asyncio
import logging

import pytest
from dbus_fast import Variant

from .ble_support import connected, messages, stranger_on, until
from qz_device_sdk import ble
from tests.sim.ble import (ADAPTER_IFACE, BATTERY_LEVEL, CHAR_IFACE, DEVICE_IFACE, OM_IFACE, PROPS_IFACE, TLVO_DATA,
                           tlvo_device)

CONNECTING, CONNECTED, DISCONNECTED = 0, 1, 3
DBUS = ("/org/freedesktop/DBus", "org.freedesktop.DBus")
FAKE = Variant("ay", b"\xde\xad\xbe\xef")


def changed(char, signature, props):
    return (char, PROPS_IFACE, "PropertiesChanged", signature, [CHAR_IFACE, props, []])


# Signals that no one but the bus or org.bluez's owner may send, each as (path, interface, member,
# signature, body) given the data characteristic's path, the device and BlueZ's unique name.
SPOOFED = {
    "fake_notification": lambda char, dev, owner: changed(char, "sa{sv}as", {"Value": FAKE}),
    "bluez_left": lambda char, dev, owner: (*DBUS, "NameOwnerChanged", "sss", ["org.bluez", owner, ""]),
    "device_removed": lambda char, dev, owner: ("/", OM_IFACE, "InterfacesRemoved", "oas", [dev.path, [DEVICE_IFACE]]),
}
# Signals of the wrong types: whoever sends them, nothing in them is read.
MALFORMED = {
    "byte_keys": lambda char, dev, owner: changed(char, "sa{yv}as", {1: FAKE}),
    "int64_keys": lambda char, dev, owner: changed(char, "sa{xv}as", {1 << 40: FAKE}),
    "value_not_a_variant": lambda char, dev, owner: changed(char, "sa{ss}as", {"Value": "DEADBEEF"}),
    "value_of_another_type": lambda char, dev, owner: changed(char, "sa{sv}as", {"Value": Variant("s", "DEADBEEF")}),
    "removed_names_not_strings": lambda char, dev, owner: ("/", OM_IFACE, "InterfacesRemoved", "oay",
                                                           [dev.path, b"\x01"]),
    "owner_change_of_ints": lambda char, dev, owner: (*DBUS, "NameOwnerChanged", "suu", ["org.bluez", 1, 2]),
    "connected_not_a_bool": lambda char, dev, owner: (dev.path, PROPS_IFACE, "PropertiesChanged", "sa{sv}as",
                                                      [DEVICE_IFACE, {"Connected": Variant("s", "no")}, []]),
    "device_at_the_root": lambda char, dev, owner: ("/", OM_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                                                    ["/", {DEVICE_IFACE: {"Connected": Variant("b", True)}}]),
    "device_at_org_bluez": lambda char, dev, owner: ("/", OM_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                                                     ["/org/bluez", {DEVICE_IFACE: {"Name": Variant("s", "x")}}]),
    "adapter_at_the_root": lambda char, dev, owner: ("/", OM_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                                                     ["/", {ADAPTER_IFACE: {"Powered": Variant("b", False)}}]),
}


async def notifying(start_bluez, events):
    """A connected device scanned for, with its data characteristic, and the module's unique name."""
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev)
    await ble.connect(dev.id)
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    events.register("scan_result")
    events.register("device_discovered")
    await ble.start_scan()  # the discovery handlers see what is added too
    return dev, bluez, bluez.run(bluez._char_path, dev, TLVO_DATA), bluez.clients()[0]


def above_debug(caplog):
    return [f"{r.name}: {r.getMessage()}" for r in caplog.records if r.levelno > logging.DEBUG
            and r.name.startswith("qz_device_sdk")]


async def test_a_stranger_cannot_speak_for_bluez_or_the_bus(bus, start_bluez, events, caplog):
    dev, bluez, char, module = await notifying(start_bluez, events)
    peer, send = await stranger_on(bus.address)
    caplog.clear()
    signals = {**SPOOFED, **MALFORMED}
    for i, (name, make) in enumerate(signals.items()):
        assert bluez.notify(dev, TLVO_DATA, bytes([i]))
        await send(module, *make(char, dev, bluez.owner()))
    assert bluez.notify(dev, TLVO_DATA, bytes([len(signals)]))
    await until(lambda: len(events.of("received_data")) == len(signals) + 1, what="every real notification")
    await asyncio.sleep(0.1)
    # Each real notification once, in order, and nothing else; the device stays connected.
    assert events.of("received_data") == [(dev.id, bytes([i])) for i in range(len(signals) + 1)]
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    assert {a[0] for a in events.of("scan_result") + events.of("device_discovered")} <= {dev.id}
    assert above_debug(caplog) == []
    dropped = [m for m in messages(caplog, "qz_device_sdk.ble.bluez") if m.startswith("Dropped the signal ")]
    assert len(dropped) == len(signals)
    assert all(f" from {peer.unique_name} at " in m for m in dropped)
    peer.disconnect()


async def test_bluez_signals_of_the_wrong_types_are_skipped(start_bluez, events, caplog):
    dev, bluez, char, module = await notifying(start_bluez, events)
    caplog.clear()
    for i, (name, make) in enumerate(MALFORMED.items()):
        assert bluez.notify(dev, TLVO_DATA, bytes([i]))
        bluez.send_signal(*make(char, dev, bluez.owner()), destination=module)
    assert bluez.notify(dev, TLVO_DATA, bytes([len(MALFORMED)]))
    await until(lambda: len(events.of("received_data")) == len(MALFORMED) + 1, what="every real notification")
    assert events.of("received_data") == [(dev.id, bytes([i])) for i in range(len(MALFORMED) + 1)]
    assert events.states(dev.id) == [CONNECTING, CONNECTED]
    assert above_debug(caplog) == []
    assert len(messages(caplog, "qz_device_sdk.ble.bluez", "DEBUG")) == len(MALFORMED)
    # The adapter outside /org/bluez/ was never taken; the real one still is.
    caplog.clear()
    await ble.init_adapter()
    assert messages(caplog, level="INFO")[0].startswith("Using adapter: hci0 ")

    # What BlueZ sends well-formed is honoured as before: the device it removes is gone.
    bluez.send_signal(*SPOOFED["device_removed"](char, dev, bluez.owner()), destination=module)
    await until(lambda: events.states(dev.id)[-1] == DISCONNECTED, what="Disconnected")
    assert bluez.notify(dev, TLVO_DATA, b"\xff")  # still subscribed at the mock, no longer followed here
    await asyncio.sleep(0.1)
    assert events.of("received_data")[-1] == (dev.id, bytes([len(MALFORMED)]))


ADAPTER = {ADAPTER_IFACE: {"Address": Variant("s", "00:00:00:00:00:AA"), "Alias": Variant("s", "stray"),
                           "Powered": Variant("b", True)}}


def keyed(signature, key):
    return lambda objects: (signature, [{key: ADAPTER}])


@pytest.mark.parametrize("reply,used", [
    pytest.param(keyed("a{ua{sa{sv}}}", 1), None, id="uint32_keys"),
    pytest.param(keyed("a{ya{sa{sv}}}", 1), None, id="byte_keys"),
    pytest.param(keyed("a{xa{sa{sv}}}", 1 << 40), None, id="int64_keys"),
    pytest.param(lambda objects: ("a{oa{ua{sv}}}", [{"/org/bluez/hci0": {1: {}}}]), None, id="interface_keys"),
    pytest.param(lambda objects: ("as", [["/org/bluez/hci0"]]), "error", id="not_a_dictionary"),
    pytest.param(lambda objects: ("a{oa{sa{sv}}}", [{"/": ADAPTER, "/org/bluez": ADAPTER, **objects}]),
                 'hci0 (00:1A:7D:DA:71:13, "qz-sim-hci0", powered)', id="adapters_outside_org_bluez"),
    pytest.param(lambda objects: ("a{oa{sa{ss}}}", [{"/org/bluez/hci0": {ADAPTER_IFACE: {"Powered": "yes"}}}]),
                 'hci0 (?, "?", not powered)', id="properties_not_variants"),
    pytest.param(lambda objects: ("a{oa{sa{sv}}}", [{"/org/bluez/hci0": {ADAPTER_IFACE: {
                     "Powered": Variant("s", "yes"), "Address": Variant("u", 7), "Alias": Variant("s", "ok")}}}]),
                 'hci0 (?, "ok", not powered)', id="property_values_of_other_types"),
])
async def test_a_faulty_object_tree(start_bluez, events, caplog, reply, used):
    bluez = start_bluez([tlvo_device()], managed_objects=reply)
    assert await ble.init_adapter() == ()
    errors = messages(caplog, level="ERROR")
    if used is None:
        assert errors == ["Failed to initialize the central adapter: no Bluetooth adapter found"]
        assert messages(caplog, "qz_device_sdk.ble.bluez") + messages(caplog, "qz_device_sdk.ble.dbus") != []
    elif used == "error":
        assert errors == ["Failed to initialize the central adapter: unexpected GetManagedObjects reply"]
    else:
        assert errors == []
        assert messages(caplog, level="INFO")[0] == f"Using adapter: {used}"
        bluez.clear_calls()
        await ble.start_scan()
        assert [c[2] for c in bluez.call_log()] == ["/org/bluez/hci0", "/org/bluez/hci0"]


@pytest.mark.parametrize("member,reply,skipped,errors", [
    pytest.param("Get", ("v", [Variant("s", "yes")]),
                 "Skipped org.bluez.Device1.ServicesResolved of {device}: a value of the wrong type", [],
                 id="services_resolved_a_string"),
    pytest.param("ReadValue", ("s", ["87"]), "Skipped the ReadValue reply of {battery}: a value of the wrong type",
                 ["Failed to read battery level: unexpected ReadValue reply"], id="read_value_a_string"),
])
async def test_method_replies_of_the_wrong_types_are_skipped(start_bluez, events, caplog, member, reply, skipped,
                                                             errors):
    dev = tlvo_device()
    bluez = await connected(start_bluez, dev, replies={member: reply})
    await ble.connect(dev.id)
    assert events.states(dev.id) == [CONNECTING, CONNECTED]  # the signal, not the reply, said resolved
    battery = bluez.run(bluez._char_path, dev, BATTERY_LEVEL)
    assert skipped.format(device=dev.path, battery=battery) in messages(caplog, "qz_device_sdk.ble.bluez", "DEBUG")
    assert messages(caplog, level="ERROR") == errors
    assert bluez.notify(dev, TLVO_DATA, b"\x01")
    await until(lambda: events.of("received_data"), what="a notification")
