"""A simulated BlueZ on a private bus: adapters, LE devices that advertise manufacturer data, GATT
services with notifications, and the faults a real stack shows.

    with PrivateBus() as bus, BluezMock(bus.address, [Adapter("hci0")], [tlvo_device()]) as bluez:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        ...                                  # any BlueZ client: qz_device_sdk.ble, bleak, bluetoothctl
        bluez.notify(device, DATA_UUID, b"\\x01\\x02")

The mock behaves as BlueZ does where a client can tell: Connected is signalled before the reply to
Connect and ServicesResolved after it, the GATT objects appear when the services are resolved, a
discovery filter stays with its client after StopDiscovery, a StopDiscovery that overtakes its
StartDiscovery gets org.bluez.Error.InProgress, a second StartNotify of one client succeeds, and
a ReadValue is followed by a change of Value. It runs on its own thread and asyncio loop; every
public method may be called from any thread.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import itertools
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from dbus_fast import Message, MessageType, RequestNameReply, Variant
from dbus_fast.aio import MessageBus
from dbus_fast.constants import BusType

BASE = "-0000-1000-8000-00805f9b34fb"
TLVO_SERVICE = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
TLVO_DATA = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
TLVO_WRITE = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9"
QUALBE_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"
QUALBE_DATA = "4de50003-a20c-ae01-bf63-0242ac130002"
QUALBE_WRITE = "4de50002-a20c-ae01-bf63-0242ac130002"
BATTERY_SERVICE = "0000180f" + BASE
BATTERY_LEVEL = "00002a19" + BASE
DEVICE_INFORMATION = "0000180a" + BASE
CCCD = "00002902" + BASE
INFO_UUIDS = {"manufacturer": "00002a29" + BASE, "model": "00002a24" + BASE, "serial": "00002a25" + BASE,
              "hardware": "00002a27" + BASE, "firmware": "00002a26" + BASE}
COMPANY = 0x555A
COMPANY_ALT = 0x5A55

ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
DESC_IFACE = "org.bluez.GattDescriptor1"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
CONTROL_IFACE = "org.qzsim.BleControl1"
CONTROL_PATH = "/org/qzsim/ble"

_CONF = os.path.join(os.path.dirname(__file__), "bus.conf")


class PrivateBus:
    """A dbus-daemon of our own standing in for the system bus; `address` is what
    DBUS_SYSTEM_BUS_ADDRESS should hold. The daemon is killed when the thread that made it ends
    (the parent-death signal), so a process that dies without closing it leaves no bus behind:
    make it on a thread that lives as long as the bus is used (the main thread).

    `deny`: rules of the bus's policy that refuse messages, as attribute texts of a <deny/> element
    (`'send_destination="org.freedesktop.DBus" send_member="GetNameOwner"'`): a stricter bus."""

    def __init__(self, deny: list[str] = ()):
        self._dir = tempfile.mkdtemp(prefix="qz-bus-")
        self.address = f"unix:path={self._dir}/system_bus_socket"
        self._conf = _CONF
        if deny:
            with open(_CONF) as f:
                conf = f.read()
            rules = "".join(f"    <deny {rule}/>\n" for rule in deny)
            self._conf = os.path.join(self._dir, "bus.conf")
            with open(self._conf, "w") as f:
                f.write(conf.replace("  </policy>", rules + "  </policy>", 1))
        self.process = None
        self._start()

    def _start(self):
        daemon = shutil.which("dbus-daemon") or "/usr/bin/dbus-daemon"
        # setpriv (util-linux) sets the signal and execs the daemon: no Python runs in the fork.
        setpriv = shutil.which("setpriv") or "/usr/bin/setpriv"
        self.process = subprocess.Popen(
            [setpriv, "--pdeathsig", "KILL", daemon, "--nofork", "--nopidfile", "--nosyslog",
             f"--config-file={self._conf}", f"--address={self.address}", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)  # as root it complains that it cannot raise its fd limit
        line = self.process.stdout.readline().decode().strip()
        if not line:
            self.close()
            raise RuntimeError("dbus-daemon did not start")

    def kill(self):
        """Ends the daemon the hard way, as a crashed system bus would."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def restart(self):
        """Kills the daemon if it still runs and starts a new one at the same address: a restarted
        system bus. Nothing of the old one is left: names, matches and clients must come again."""
        self.kill()
        self.process.stdout.close()
        self._start()

    def close(self):
        self.kill()
        self.process.stdout.close()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@dataclass
class Char:
    uuid: str
    flags: list[str]
    value: bytes = b""
    read_error: str | None = None  # "org.bluez.Error.Failed: ..." to fail every read
    descriptors: list[str] = field(default_factory=list)


@dataclass
class Service:
    uuid: str
    chars: list[Char]


@dataclass
class Device:
    address: str
    name: str | None = None
    rssi: int | None = -60
    uuids: list[str] = field(default_factory=list)  # advertised service UUIDs
    manufacturer_data: dict[int, bytes] = field(default_factory=dict)
    services: list[Service] = field(default_factory=list)
    adapter: str = "hci0"
    connect_error: str | None = None  # "org.bluez.Error.Failed: ..." refuses every Connect
    resolve_services: bool = True  # False: ServicesResolved never becomes true
    in_range: bool = True  # advertises while a discovery runs

    @property
    def path(self) -> str:
        return f"/org/bluez/{self.adapter}/dev_{self.address.replace(':', '_')}"

    @property
    def id(self) -> str:
        """The device id the module's functions take."""
        return self.path[len("/org/bluez/"):]


@dataclass
class Adapter:
    name: str = "hci0"
    address: str = "00:1A:7D:DA:71:13"
    powered: bool = True

    @property
    def path(self) -> str:
        return f"/org/bluez/{self.name}"


def gatt(data_service=TLVO_SERVICE, data_char=TLVO_DATA, write_char=TLVO_WRITE, battery=bytes([87]),
         info=None) -> list[Service]:
    """The maker's GATT layout: a data service (notify + write), Battery and Device Information."""
    info = info if info is not None else {"manufacturer": "QZ Devices", "model": "Tlvo One", "serial": "SN-0001",
                                          "hardware": "rev B", "firmware": "1.4.2"}
    services = [Service(data_service, [Char(data_char, ["notify"], descriptors=[CCCD]),
                                       Char(write_char, ["write", "write-without-response"])])]
    if battery is not None:
        services.append(Service(BATTERY_SERVICE, [Char(BATTERY_LEVEL, ["read", "notify"], battery,
                                                       descriptors=[CCCD])]))
    if info:
        services.append(Service(DEVICE_INFORMATION, [Char(INFO_UUIDS[k], ["read"], v if isinstance(v, bytes)
                                                           else v.encode()) for k, v in info.items()]))
    return services


class BluezProcess:
    """`python -m tests.sim.ble` in a process of its own, for the life of a `with` block: its own bus
    (`address`, for DBUS_SYSTEM_BUS_ADDRESS) and its demo devices, the Tlvo device notifying at
    `notify_hz`. A driver whose interpreter is busy or blocked never holds it up.

        with BluezProcess(notify_hz=20) as bluez:
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bluez.address)
    """

    def __init__(self, notify_hz: float = 10.0):
        self.proc = subprocess.Popen([sys.executable, "-m", "tests.sim.ble", "--notify-hz", str(notify_hz)],
                                     cwd=Path(__file__).resolve().parents[3], stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip().partition("=")[2]

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(20)

    def __enter__(self) -> BluezProcess:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def tlvo_device(address="C0:FF:EE:00:00:01", name="QZ Tlvo 01", battery=85, pairing=True, **kw) -> Device:
    kw.setdefault("services", gatt())
    return Device(address, name, uuids=[TLVO_SERVICE], manufacturer_data={COMPANY: bytes([battery, int(pairing)])},
                  **kw)


def qualbe_device(address="C0:FF:EE:00:00:02", name="QZ Qualbe 02", battery=64, pairing=False, **kw) -> Device:
    kw.setdefault("services", gatt(QUALBE_SERVICE, QUALBE_DATA, QUALBE_WRITE))
    payload = bytes([1, 2, 3, 4, 5, 6, battery, int(pairing)])
    return Device(address, name, uuids=[QUALBE_SERVICE], manufacturer_data={COMPANY_ALT: payload}, **kw)


def _error(msg: Message, text: str) -> Message:
    name, _, detail = text.partition(": ")
    return Message.new_error(msg, name, detail)


def _strings(v):
    return Variant("as", list(v))


class BluezMock:
    """The org.bluez service for `adapters` and `devices` on the bus at `address`."""

    def __init__(self, address: str, adapters: list[Adapter] | None = None, devices: list[Device] | None = None,
                 start_delay: float = 0.05, advertise_interval: float = 0.1, refuse: dict[str, str] | None = None,
                 managed_objects=None, replies: dict[str, tuple[str, list]] | None = None):
        """`refuse`: method name -> "org.bluez.Error.X: text", the error every call of it gets.
        `managed_objects(objects) -> (signature, body)`: the reply to GetManagedObjects instead of
        the objects (a faulty BlueZ). `replies`: method name -> (signature, body), the reply every
        call of it gets instead of its own (a faulty BlueZ)."""
        self.address = address
        self.adapters = {a.path: a for a in (adapters if adapters is not None else [Adapter()])}
        self.devices = {d.path: d for d in (devices or [])}
        self.start_delay = start_delay
        self.advertise_interval = advertise_interval
        self.refuse = dict(refuse or {})
        self.managed_objects = managed_objects
        self.replies = dict(replies or {})
        self.calls: list[tuple] = []  # (interface, member, path[, detail]) of every method call, in order
        self._clients: list[str] = []  # unique names of the callers, in the order of their first call
        self._objects: dict[str, dict[str, dict[str, Variant]]] = {}
        self._chars: dict[str, Char] = {}  # path -> characteristic
        self._filters: dict[str, list[str] | None] = {}  # client -> UUID filter (None: none)
        self._discovering: dict[str, set[str]] = {}  # adapter path -> clients
        self._starting: set[tuple[str, str]] = set()  # (adapter, client) with a start under way
        self._notify_clients: dict[str, set[str]] = {}  # characteristic path -> clients
        self._hold_objects = 0  # GetManagedObjects calls still to hold
        self._held: Message | None = None  # the one held, unanswered
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="bluez-mock", daemon=True)
        self._thread.start()
        self._bus: MessageBus | None = None
        self.run(self._start())

    # ---- from any thread ----

    def run(self, coro_or_fn, *args, timeout=10):
        """Runs a coroutine, or a plain function with `args`, on the mock's loop; returns its result."""
        if asyncio.iscoroutine(coro_or_fn):
            fut = asyncio.run_coroutine_threadsafe(coro_or_fn, self._loop)
        else:
            fut = concurrent.futures.Future()

            def call():
                try:
                    fut.set_result(coro_or_fn(*args))
                except BaseException as e:  # noqa: BLE001 - handed to the caller
                    fut.set_exception(e)
            self._loop.call_soon_threadsafe(call)
        return fut.result(timeout)

    def notify(self, device: Device, uuid: str, value: bytes) -> bool:
        """Sends one notification of the device's characteristic; False when nobody subscribed."""
        return self.run(self._notify, device, uuid, bytes(value))

    def set_powered(self, adapter: str, powered: bool):
        self.run(self._set_powered, f"/org/bluez/{adapter}" if "/" not in adapter else adapter, powered)

    def add_device(self, device: Device):
        self.run(self.devices.__setitem__, device.path, device)

    def remove_device(self, device: Device):
        self.run(self._remove_device, device.path)

    def call_log(self) -> list[tuple]:
        return self.run(lambda: list(self.calls))

    def clear_calls(self):
        self.run(self.calls.clear)

    def discovering(self, adapter="hci0") -> bool:
        return self.run(lambda: bool(self._discovering.get(f"/org/bluez/{adapter}")))

    def filters(self) -> dict:
        return self.run(lambda: dict(self._filters))

    def restart(self, graceful: bool = False, down: float = 0.0):
        """Ends this BlueZ and starts a new one on the same bus, as a new owner of org.bluez (a new
        unique name) that knows only its adapters: the connections, discoveries, filters and
        subscriptions of the old one are gone. `graceful` ends as bluetoothd does when stopped
        (every link dropped and every object removed, with their signals, before the name goes);
        otherwise as a crash: the objects vanish with the name. `down`: seconds without BlueZ."""
        self.run(self._restart(graceful, down))

    def owner(self) -> str:
        """The unique name that owns org.bluez for this mock."""
        return self.run(lambda: self._bus.unique_name)

    def clients(self) -> list[str]:
        """The unique names of the connections that called BlueZ, in the order of their first call."""
        return self.run(lambda: list(self._clients))

    def send_signal(self, path, interface, member, signature, body, destination=None, times=1):
        """Sends a signal `times` times as org.bluez's owner (to `destination` alone when given);
        returns once the bus has routed them."""
        async def send():
            for i in range(times):
                self._bus.send(Message(message_type=MessageType.SIGNAL, destination=destination, path=path,
                                       interface=interface, member=member, signature=signature, body=body))
                if i % 128 == 127:
                    await self._flush()  # the socket never overflows
            await self._flush()
        self.run(send())

    def hold_objects(self, times=1):
        """Leaves the next `times` GetManagedObjects calls unanswered until `release_objects` answers
        each (`holding` tells that one waits), across a restart too."""
        self.run(setattr, self, "_hold_objects", times)

    def holding(self) -> bool:
        return self.run(lambda: self._held is not None)

    def release_objects(self, then_add=()):
        """Answers the held GetManagedObjects with the objects of now and, right after the reply,
        adds the devices `then_add` (InterfacesAdded), as another client's discovery makes BlueZ do;
        returns once the bus has routed them."""
        async def release():
            msg, self._held = self._held, None
            self._bus.send(Message.new_method_return(msg, "a{oa{sa{sv}}}", [self._objects]))
            for d in then_add:
                self.devices[d.path] = d
                self._add_object(d.path, {DEVICE_IFACE: self._device_props(d)})
            await self._flush()
        self.run(release())

    def close(self):
        if self._loop.is_running():
            try:
                self.run(self._stop(), timeout=5)
            except Exception:  # noqa: BLE001 - the bus may be gone already
                pass
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- on the loop ----

    async def _start(self):
        # The adapters exist before the name is taken: a client that reads the objects as soon as
        # org.bluez has an owner finds them.
        for a in self.adapters.values():
            self._objects[a.path] = {ADAPTER_IFACE: {
                "Address": Variant("s", a.address), "Name": Variant("s", f"qz-sim-{a.name}"),
                "Alias": Variant("s", f"qz-sim-{a.name}"), "Powered": Variant("b", a.powered),
                "Discovering": Variant("b", False), "Discoverable": Variant("b", False),
                "Pairable": Variant("b", True), "Class": Variant("u", 0x7C0104), "UUIDs": _strings([]),
                "Roles": _strings(["central", "peripheral"]), "Modalias": Variant("s", "usb:v1D6Bp0246d0548")}}
        self._bus = await MessageBus(bus_address=self.address, bus_type=BusType.SYSTEM).connect()
        self._bus.add_message_handler(self._handle)
        await self._bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                     interface="org.freedesktop.DBus", member="AddMatch", signature="s",
                                     body=["type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"]))
        if await self._bus.request_name("org.bluez") != RequestNameReply.PRIMARY_OWNER:
            # Queued behind an owner the bus has not let go yet (a restart): the name comes to us.
            while await self._name_owner() != self._bus.unique_name:
                await asyncio.sleep(0.005)
        self._advertiser = asyncio.ensure_future(self._advertise())

    async def _name_owner(self):
        reply = await self._bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                             interface="org.freedesktop.DBus", member="GetNameOwner",
                                             signature="s", body=["org.bluez"]))
        return reply.body[0] if reply.message_type == MessageType.METHOD_RETURN else None

    async def _flush(self):
        """Returns once the bus has taken everything sent before: it answers in order."""
        await self._bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                     interface="org.freedesktop.DBus.Peer", member="Ping"))

    async def _stop(self):
        self._advertiser.cancel()
        if self._bus:
            self._bus.disconnect()
            await self._bus.wait_for_disconnect()

    async def _restart(self, graceful, down):
        if graceful:
            for d in list(self.devices.values()):
                self._drop_connection(d)
            for path in sorted(self._objects, reverse=True):  # children before their parents
                self._remove_object(path)
        await self._flush()  # what was sent (the signals, the reply to a Restart) goes before the name
        await self._stop()
        for state in (self._objects, self._chars, self._filters, self._discovering, self._notify_clients):
            state.clear()
        self._starting = set()
        await asyncio.sleep(down)
        await self._start()

    def _send_signal(self, path, interface, member, signature, body):
        if self._bus and self._bus.connected:
            self._bus.send(Message.new_signal(path, interface, member, signature, body))

    def _changed(self, path, interface, props: dict[str, Variant]):
        if path not in self._objects:
            return
        self._objects[path][interface].update(props)
        self._send_signal(path, PROPS_IFACE, "PropertiesChanged", "sa{sv}as", [interface, props, []])

    def _add_object(self, path, interfaces):
        self._objects[path] = interfaces
        self._send_signal("/", OM_IFACE, "InterfacesAdded", "oa{sa{sv}}", [path, interfaces])

    def _remove_object(self, path):
        if (ifaces := self._objects.pop(path, None)) is not None:
            self._send_signal("/", OM_IFACE, "InterfacesRemoved", "oas", [path, list(ifaces)])

    def _device_props(self, d: Device) -> dict[str, Variant]:
        props = {"Address": Variant("s", d.address), "AddressType": Variant("s", "random"),
                 "Alias": Variant("s", d.name or d.address.replace(":", "-")),
                 "Adapter": Variant("o", f"/org/bluez/{d.adapter}"), "Paired": Variant("b", False),
                 "Connected": Variant("b", False), "ServicesResolved": Variant("b", False),
                 "UUIDs": _strings(d.uuids),
                 "ManufacturerData": Variant("a{qv}", {k: Variant("ay", v) for k, v in d.manufacturer_data.items()})}
        if d.name is not None:
            props["Name"] = Variant("s", d.name)
        if d.rssi is not None:
            props["RSSI"] = Variant("n", d.rssi)
        return props

    # -- discovery --

    def _passes(self, d: Device, adapter: str) -> bool:
        wanted = []
        for client in self._discovering.get(adapter, ()):
            f = self._filters.get(client)
            if not f:
                return True  # a client without a UUID filter sees every device
            wanted += f
        return any(u.lower() in wanted for u in d.uuids)

    async def _advertise(self):
        jitter = itertools.cycle([0, -2, 1, -1, 2])
        while True:
            await asyncio.sleep(self.advertise_interval)
            for d in list(self.devices.values()):
                adapter = f"/org/bluez/{d.adapter}"
                if not d.in_range or not self._discovering.get(adapter) or not self._passes(d, adapter):
                    continue
                if self._objects.get(d.path, {}).get(DEVICE_IFACE, {}).get("Connected", Variant("b", False)).value:
                    continue  # a connected device does not advertise
                if d.path not in self._objects:
                    self._add_object(d.path, {DEVICE_IFACE: self._device_props(d)})
                else:
                    props = {"ManufacturerData": self._device_props(d)["ManufacturerData"]}
                    if d.rssi is not None:
                        props["RSSI"] = Variant("n", d.rssi + next(jitter))
                    self._changed(d.path, DEVICE_IFACE, props)

    def _set_filter(self, msg):
        filt = msg.body[0]
        if not filt:
            self._filters.pop(msg.sender, None)
        else:
            self._filters[msg.sender] = [u.lower() for u in filt["UUIDs"].value] if "UUIDs" in filt else None
        return Message.new_method_return(msg)

    def _start_discovery(self, msg, adapter):
        key = (adapter, msg.sender)
        if not self.adapters[adapter].powered:
            return _error(msg, "org.bluez.Error.NotReady: Resource Not Ready")
        if key in self._starting or msg.sender in self._discovering.get(adapter, ()):
            return _error(msg, "org.bluez.Error.InProgress: Operation already in progress")
        self._starting.add(key)

        def done():
            # A start ended by a power-off meanwhile fails.
            if key not in self._starting:
                self._bus.send(_error(msg, "org.bluez.Error.Failed: Not Powered"))
                return
            self._starting.discard(key)
            self._discovering.setdefault(adapter, set()).add(msg.sender)
            self._bus.send(Message.new_method_return(msg))
            if not self._objects[adapter][ADAPTER_IFACE]["Discovering"].value:
                self._changed(adapter, ADAPTER_IFACE, {"Discovering": Variant("b", True)})
        self._loop.call_later(self.start_delay, done)
        return True

    def _stop_discovery(self, msg, adapter):
        if (adapter, msg.sender) in self._starting:
            return _error(msg, "org.bluez.Error.InProgress: Operation already in progress")
        clients = self._discovering.get(adapter, set())
        if msg.sender not in clients:
            return _error(msg, "org.bluez.Error.Failed: No discovery started")
        clients.discard(msg.sender)  # the client's filter stays
        if not clients:
            self._changed(adapter, ADAPTER_IFACE, {"Discovering": Variant("b", False)})
        return Message.new_method_return(msg)

    def _set_powered(self, adapter, powered):
        self.adapters[adapter].powered = powered
        if not powered:
            self._starting = {k for k in self._starting if k[0] != adapter}
            for d in list(self.devices.values()):
                if f"/org/bluez/{d.adapter}" == adapter:
                    self._drop_connection(d)
            if self._discovering.pop(adapter, None):
                self._changed(adapter, ADAPTER_IFACE, {"Discovering": Variant("b", False)})
        self._changed(adapter, ADAPTER_IFACE, {"Powered": Variant("b", powered)})

    # -- connections and GATT --

    def _gatt_objects(self, d: Device):
        handle = itertools.count(1)
        for s in d.services:
            spath = f"{d.path}/service{next(handle):04x}"
            yield spath, {SERVICE_IFACE: {"UUID": Variant("s", s.uuid), "Primary": Variant("b", True),
                                          "Device": Variant("o", d.path)}}, None
            for c in s.chars:
                cpath = f"{spath}/char{next(handle):04x}"
                yield cpath, {CHAR_IFACE: {"UUID": Variant("s", c.uuid), "Service": Variant("o", spath),
                                           "Flags": _strings(c.flags), "Notifying": Variant("b", False),
                                           "Value": Variant("ay", b"")}}, c
                for du in c.descriptors:
                    dpath = f"{cpath}/desc{next(handle):04x}"
                    yield dpath, {DESC_IFACE: {"UUID": Variant("s", du), "Characteristic": Variant("o", cpath),
                                               "Value": Variant("ay", b"")}}, None

    def _connect(self, msg, d: Device):
        props = self._objects[d.path][DEVICE_IFACE]
        if props["Connected"].value:
            return Message.new_method_return(msg)
        if d.connect_error:
            return _error(msg, d.connect_error)
        self._changed(d.path, DEVICE_IFACE, {"Connected": Variant("b", True)})
        self._bus.send(Message.new_method_return(msg))
        if d.resolve_services:
            self._loop.call_later(0.02, self._resolve, d)
        return True

    def _resolve(self, d: Device):
        if not self._objects.get(d.path, {}).get(DEVICE_IFACE, {}).get("Connected", Variant("b", False)).value:
            return
        for path, ifaces, char in self._gatt_objects(d):
            self._add_object(path, ifaces)
            if char is not None:
                self._chars[path] = char
        self._changed(d.path, DEVICE_IFACE, {"ServicesResolved": Variant("b", True)})

    def _drop_connection(self, d: Device):
        props = self._objects.get(d.path, {}).get(DEVICE_IFACE)
        if not props or not props["Connected"].value:
            return
        if props["ServicesResolved"].value:
            self._changed(d.path, DEVICE_IFACE, {"ServicesResolved": Variant("b", False)})
        self._changed(d.path, DEVICE_IFACE, {"Connected": Variant("b", False)})
        for path in [p for p in self._objects if p.startswith(d.path + "/")]:
            self._remove_object(path)
            self._chars.pop(path, None)
            self._notify_clients.pop(path, None)

    def _remove_device(self, path):
        d = self.devices.pop(path, None)
        if d:
            self._drop_connection(d)
            self._remove_object(path)

    def _start_notify(self, msg, path):
        c = self._chars[path]
        if "notify" not in c.flags and "indicate" not in c.flags:
            return _error(msg, "org.bluez.Error.NotSupported: Operation is not supported")
        clients = self._notify_clients.setdefault(path, set())
        first = not clients
        clients.add(msg.sender)
        self._bus.send(Message.new_method_return(msg))
        if first:
            self._changed(path, CHAR_IFACE, {"Notifying": Variant("b", True)})
        return True

    def _stop_notify(self, msg, path):
        clients = self._notify_clients.get(path, set())
        if msg.sender not in clients:
            return _error(msg, "org.bluez.Error.Failed: No notify session started")
        clients.discard(msg.sender)
        self._bus.send(Message.new_method_return(msg))
        if not clients:
            self._changed(path, CHAR_IFACE, {"Notifying": Variant("b", False)})
        return True

    def _read_value(self, msg, path):
        c = self._chars[path]
        if c.read_error:
            return _error(msg, c.read_error)
        if "read" not in c.flags:
            return _error(msg, "org.bluez.Error.NotPermitted: Read not permitted")
        self._bus.send(Message.new_method_return(msg, "ay", [c.value]))
        # BlueZ stores what it read in its cache, which signals a change of Value after the reply.
        self._loop.call_soon(self._changed, path, CHAR_IFACE, {"Value": Variant("ay", c.value)})
        return True

    def _char_path(self, d: Device, uuid: str):
        for path, c in self._chars.items():
            if path.startswith(d.path + "/") and c.uuid == uuid.lower():
                return path
        return None

    def _notify(self, d: Device, uuid: str, value: bytes) -> bool:
        path = self._char_path(d, uuid)
        if path is None or not self._notify_clients.get(path):
            return False
        self._changed(path, CHAR_IFACE, {"Value": Variant("ay", value)})
        return True

    async def stream(self, d: Device, uuid: str, count: int, rate: float = 0.0, size: int = 20) -> int:
        """Sends `count` notifications of `size` bytes (at least 16: a sequence number and the
        CLOCK_MONOTONIC time of sending, both little-endian 64-bit); `rate` 0 sends them as fast as
        the bus takes them. Returns how many were sent."""
        path = self._char_path(d, uuid)
        if path is None or not self._notify_clients.get(path):
            return 0
        pad = bytes(max(0, size - 16))
        start = time.monotonic()
        for seq in range(count):
            if rate:
                delay = start + seq / rate - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
            elif seq % 128 == 127:
                await self._flush()  # the socket never overflows (which the D-Bus library does not survive)
            value = seq.to_bytes(8, "little") + time.monotonic_ns().to_bytes(8, "little") + pad
            self._bus.send(Message.new_signal(path, PROPS_IFACE, "PropertiesChanged", "sa{sv}as",
                                              [CHAR_IFACE, {"Value": Variant("ay", value)}, []]))
        return count

    # -- the message handler --

    def _handle(self, msg: Message):
        if msg.message_type == MessageType.SIGNAL:
            if msg.member == "NameOwnerChanged" and msg.body[0].startswith(":") and not msg.body[2]:
                self._client_gone(msg.body[0])
            return None
        if msg.message_type != MessageType.METHOD_CALL:
            return None
        iface, member, path = msg.interface, msg.member, msg.path
        detail = (msg.body[1],) if iface == PROPS_IFACE and member in ("Get", "Set") else ()
        self.calls.append((iface, member, path, *detail))
        if msg.sender not in self._clients:
            self._clients.append(msg.sender)
        if path == CONTROL_PATH:
            return self._control(msg)
        if member in self.refuse:
            return _error(msg, self.refuse[member])
        if member in self.replies:
            return Message.new_method_return(msg, *self.replies[member])
        if iface == OM_IFACE and member == "GetManagedObjects" and path == "/":
            if self._hold_objects:
                self._hold_objects -= 1
                self._held = msg
                return True
            if self.managed_objects:
                return Message.new_method_return(msg, *self.managed_objects(self._objects))
            return Message.new_method_return(msg, "a{oa{sa{sv}}}", [self._objects])
        if iface == "org.freedesktop.DBus.Introspectable" and member == "Introspect":
            return Message.new_method_return(msg, "s", [self._introspect(path)])
        if iface == "org.freedesktop.DBus.Peer":
            return None  # the library answers
        obj = self._objects.get(path)
        if obj is None or (iface and iface != PROPS_IFACE and iface not in obj):
            return _error(msg, f"org.freedesktop.DBus.Error.UnknownObject: Method \"{member}\" with signature "
                               f"\"{msg.signature}\" on interface \"{iface}\" doesn't exist")
        if iface == PROPS_IFACE:
            return self._properties(msg, obj, path)
        if iface == ADAPTER_IFACE:
            if member == "SetDiscoveryFilter":
                return self._set_filter(msg)
            if member == "StartDiscovery":
                return self._start_discovery(msg, path)
            if member == "StopDiscovery":
                return self._stop_discovery(msg, path)
        if iface == DEVICE_IFACE and (d := self.devices.get(path)):
            if member == "Connect":
                return self._connect(msg, d)
            if member == "Disconnect":
                self._drop_connection(d)
                return Message.new_method_return(msg)
        if iface == CHAR_IFACE and path in self._chars:
            if member == "StartNotify":
                return self._start_notify(msg, path)
            if member == "StopNotify":
                return self._stop_notify(msg, path)
            if member == "ReadValue":
                return self._read_value(msg, path)
            if member in ("WriteValue",):
                return Message.new_method_return(msg)
        return _error(msg, "org.freedesktop.DBus.Error.UnknownMethod: Unknown method")

    def _properties(self, msg, obj, path):
        if msg.member == "GetAll":
            return Message.new_method_return(msg, "a{sv}", [obj.get(msg.body[0], {})])
        iface, name = msg.body[0], msg.body[1]
        props = obj.get(iface)
        if props is None or name not in props:
            return _error(msg, "org.freedesktop.DBus.Error.InvalidArgs: No such property '" + name + "'")
        if msg.member == "Get":
            return Message.new_method_return(msg, "v", [props[name]])
        if msg.member == "Set" and iface == ADAPTER_IFACE and name == "Powered":
            self._bus.send(Message.new_method_return(msg))
            self._set_powered(path, bool(msg.body[2].value))
            return True
        return _error(msg, "org.bluez.Error.NotPermitted: Property is read-only")

    def _introspect(self, path):
        ifaces = self._objects.get(path, {})
        prefix = path.rstrip("/") + "/"
        children = sorted({p[len(prefix):].split("/")[0] for p in self._objects if p.startswith(prefix)})
        body = "".join(f'<interface name="{i}"/>' for i in ifaces)
        body += "".join(f'<node name="{c}"/>' for c in children)
        return f'<node><interface name="org.freedesktop.DBus.Introspectable"/>{body}</node>'

    def _client_gone(self, client):
        self._filters.pop(client, None)
        self._starting = {k for k in self._starting if k[1] != client}
        for adapter, clients in self._discovering.items():
            if client in clients:
                clients.discard(client)
                if not clients:
                    self._changed(adapter, ADAPTER_IFACE, {"Discovering": Variant("b", False)})
        for path, clients in self._notify_clients.items():
            clients.discard(client)

    # -- control, for a simulator run as its own process --

    def _control(self, msg):
        if msg.member == "Stream":
            address, uuid, count, rate, size = msg.body
            d = next((d for d in self.devices.values() if d.address == address), None)

            async def run():
                sent = await self.stream(d, uuid, count, rate, size) if d else 0
                self._bus.send(Message.new_method_return(msg, "u", [sent]))
            asyncio.ensure_future(run())
            return True
        if msg.member == "Notify":
            address, uuid, value = msg.body
            d = next((d for d in self.devices.values() if d.address == address), None)
            return Message.new_method_return(msg, "b", [bool(d) and self._notify(d, uuid, value)])
        if msg.member == "SetPowered":
            self._set_powered(f"/org/bluez/{msg.body[0]}", msg.body[1])
            return Message.new_method_return(msg)
        if msg.member == "Restart":
            self._bus.send(Message.new_method_return(msg))
            asyncio.ensure_future(self._restart(msg.body[0], 0.0))
            return True
        return _error(msg, "org.freedesktop.DBus.Error.UnknownMethod: Unknown method")
