"""Helpers of the BLE scenarios."""

import asyncio
import time

from dbus_fast import Message, MessageType
from dbus_fast.aio import MessageBus
from dbus_fast.constants import BusType


class Events:
    """What the callbacks of KINDS receive, in order: (kind, args)."""

    KINDS = ("adapter_state", "device_discovered", "scan_result", "connection_state", "received_data",
             "battery_level", "device_info")

    def __init__(self):
        from qz_device_sdk import ble
        self.all = []
        for kind in self.KINDS:
            self.register(kind)
        self.ble = ble

    def register(self, kind):
        from qz_device_sdk import ble
        getattr(ble, f"set_{kind}_callback")(lambda *args, kind=kind: self.all.append((kind, args)))

    def of(self, kind):
        return [args for k, args in self.all if k == kind]

    def states(self, device_id):
        return [a[1] for a in self.of("connection_state") if a[0] == device_id]


async def until(predicate, timeout=5.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)


def messages(caplog, logger="qz_device_sdk.ble.lib", level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelname == level)]


async def connected(start_bluez, *devices, **options):
    """A mock BlueZ that knows `devices` (they advertised during a scan) and an initialised adapter."""
    from qz_device_sdk import ble
    bluez = start_bluez(devices, **options)
    await ble.init_adapter()
    await ble.start_scan()  # BlueZ knows a device once it has seen it advertise
    await until(lambda: all(bluez.run(lambda: d.path in bluez._objects) for d in devices), what="advertisements")
    await ble.stop_scan()
    bluez.clear_calls()
    return bluez


async def stranger_on(address):
    """A second, ordinary client on the bus, and a send that returns once the bus has routed it."""
    peer = await MessageBus(bus_address=address, bus_type=BusType.SYSTEM).connect()

    async def send(destination, path, interface, member, signature, body):
        peer.send(Message(message_type=MessageType.SIGNAL, destination=destination, path=path, interface=interface,
                          member=member, signature=signature, body=body))
        await peer.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                interface="org.freedesktop.DBus.Peer", member="Ping"))
    return peer, send
