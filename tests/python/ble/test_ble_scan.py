"""Scans: the manufacturer-data rules, start, stop, restart, filters, and what Python may pass."""

import asyncio
import logging
import threading

import pytest
from dbus_fast import Variant

from .ble_support import messages, stranger_on, until
from qz_device_sdk import ble
from tests.sim.ble import (ADAPTER_IFACE, COMPANY, COMPANY_ALT, OM_IFACE, PROPS_IFACE, QUALBE_SERVICE, TLVO_SERVICE,
                           Adapter, Device, qualbe_device, tlvo_device)

RULES = [
    # (name, advertised services, manufacturer data, battery, pairing, "No manufacturer data found.")
    ("tlvo_two_bytes", [TLVO_SERVICE], {COMPANY: b"\x55\x01"}, 85, True, False),
    ("tlvo_one_byte", [TLVO_SERVICE], {COMPANY: b"\x55"}, 0, False, False),
    ("tlvo_pairing_byte_two", [TLVO_SERVICE], {COMPANY: b"\x10\x02"}, 16, False, False),
    ("qualbe_eight_bytes", [QUALBE_SERVICE], {COMPANY: bytes([9] * 6 + [40, 1])}, 40, True, False),
    ("qualbe_seven_bytes", [QUALBE_SERVICE], {COMPANY: bytes([9] * 6 + [40])}, 0, False, False),
    ("both_flags_tlvo_rule", [TLVO_SERVICE, QUALBE_SERVICE], {COMPANY: bytes([9] * 6 + [40, 1])}, 9, False, False),
    ("both_flags_one_byte", [QUALBE_SERVICE, TLVO_SERVICE], {COMPANY: b"\x07"}, 0, False, False),
    ("second_company_id", [TLVO_SERVICE], {COMPANY_ALT: b"\x33\x01"}, 0x33, True, False),
    ("first_company_id_wins", [TLVO_SERVICE], {COMPANY_ALT: b"\x01\x01", COMPANY: b"\x02\x00"}, 2, False, False),
    ("other_company_only", [TLVO_SERVICE], {0x004C: b"\x01\x01"}, 0, False, True),
    ("neither_service", [], {COMPANY: b"\x55\x01"}, 0, False, False),
]


async def test_manufacturer_data_rules(start_bluez, events, caplog):
    devices = {name: Device(f"C0:FF:EE:00:01:{i:02X}", name, -40 - i, services, data)
               for i, (name, services, data, *_) in enumerate(RULES)}
    nameless = Device("C0:FF:EE:00:02:00", None, None, [TLVO_SERVICE], {COMPANY: b"\x10\x00"})
    start_bluez([*devices.values(), nameless])
    await ble.init_adapter()
    await ble.start_scan()
    await until(lambda: len({a[0] for a in events.of("scan_result")}) == len(RULES) + 1, what="every device")
    await ble.stop_scan()
    first = {}
    for device_id, result in events.of("scan_result"):
        assert result.id == device_id
        first.setdefault(device_id, result)
    for i, (name, services, _, battery, pairing, _) in enumerate(RULES):
        r = first[devices[name].id]
        assert (r.name, r.rssi, r.battery_level, r.is_in_pairing_mode) == (name, -40 - i, battery, pairing), name
    r = first[nameless.id]
    assert (r.name, r.rssi, r.battery_level, r.is_in_pairing_mode) == ("N/A", 0, 16, False)

    # One Warn pair per flagged advertisement; "No manufacturer data found." only for the other company.
    log = messages(caplog)
    other = devices["other_company_only"].id
    i = log.index(next(m for m in log if m.startswith(f"Device address: {other}, ")))
    assert log[i - 2:i] == ["is_tlvo: true, is_qualbe: false", "No manufacturer data found."]
    plain = devices["neither_service"].id
    i = log.index(next(m for m in log if m.startswith(f"Device address: {plain}, ")))
    assert log[i - 1].startswith("ManufacturerDataAdvertisement: ")  # no Warn for a device of neither kind
    assert (f"Device address: {devices['tlvo_two_bytes'].id}, name: Some(\"tlvo_two_bytes\"), RSSI: -40, "
            "is_in_pairing_mode: true, battery_level: 85") in log
    assert f"Device address: {nameless.id}, name: None, RSSI: 0, is_in_pairing_mode: false, battery_level: 16" in log


async def test_start_stop_restart_and_filters(start_bluez, events, caplog):
    tlvo, qualbe = tlvo_device(), qualbe_device()
    bluez = start_bluez([tlvo, qualbe])
    assert await ble.start_scan() == ()  # before init_adapter: nothing happens
    assert bluez.call_log() == []
    await ble.init_adapter()
    bluez.clear_calls()
    caplog.clear()

    # A filtered scan reports only devices with the service; a second start changes nothing.
    assert await ble.start_scan(["{0D740001-D26F-4DBB-95E8-A4F5C55C57A9}"]) == ()
    assert await ble.start_scan(with_uuids=[]) == ()
    await until(lambda: events.of("scan_result"), what="a scan result")
    await asyncio.sleep(0.3)
    assert {a[0] for a in events.of("scan_result")} == {tlvo.id}
    starts = [m for m in messages(caplog) if m.startswith("start_scan_with_uuids: ")]
    assert starts == ["start_scan_with_uuids: [0d740001-d26f-4dbb-95e8-a4f5c55c57a9]", "start_scan_with_uuids: []"]
    assert [c[1] for c in bluez.call_log()] == ["SetDiscoveryFilter", "StartDiscovery"]

    assert await ble.stop_scan() == ()
    assert not bluez.discovering()
    assert await ble.stop_scan() == ()  # no scan: no adapter call
    assert [c[1] for c in bluez.call_log()] == ["SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"]
    assert messages(caplog).count("stop_scan") == 2

    # After a stop the scan callbacks are taken out until registered again.
    events.all.clear()
    await ble.start_scan(None)
    await asyncio.sleep(0.35)
    assert events.of("scan_result") == []
    events.register("scan_result")
    # The unfiltered restart clears the earlier filter, which BlueZ kept for this client.
    await until(lambda: {a[0] for a in events.of("scan_result")} == {tlvo.id, qualbe.id}, what="both devices")
    assert list(bluez.filters().values()) == [[]]
    await ble.stop_scan()


async def test_stop_that_overtakes_its_start(start_bluez, events):
    bluez = start_bluez([tlvo_device()], start_delay=0.3)
    await ble.init_adapter()
    bluez.clear_calls()
    # Without waiting for its start, the stop would get InProgress and leave discovery running.
    await asyncio.gather(ble.start_scan(), ble.stop_scan())
    assert [c[1] for c in bluez.call_log()] == ["SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"]
    assert not bluez.discovering()
    # And the next scan works.
    events.register("scan_result")
    await ble.start_scan()
    await until(lambda: events.of("scan_result"), what="a scan result")
    assert bluez.discovering()
    await ble.stop_scan()
    assert not bluez.discovering()


async def test_discovered_devices_while_scanning(start_bluez, events):
    tlvo = tlvo_device(rssi=-51)
    start_bluez([tlvo])
    await ble.init_adapter()
    await ble.start_scan()
    await until(lambda: events.of("device_discovered"), what="a discovered device")
    await ble.stop_scan()
    device_id, result = events.of("device_discovered")[0]
    assert (device_id, result.id, result.name, result.rssi, result.battery_level, result.is_in_pairing_mode) == (
        tlvo.id, tlvo.id, "QZ Tlvo 01", -51, 0, False)


async def stall_worker(address, module):
    """Holds the central's worker (between two reads of its bus) until the returned release() is
    called: a stranger's signal makes it drop the signal with a record, where a filter waits."""
    entered, go = threading.Event(), threading.Event()
    logger = logging.getLogger("qz_device_sdk.ble.bluez")

    def hold(record):
        if not entered.is_set() and record.getMessage().startswith("Dropped the signal "):
            entered.set()
            go.wait(30)
        return True
    logger.addFilter(hold)
    peer, send = await stranger_on(address)
    await send(module, "/", OM_IFACE, "InterfacesAdded", "oa{sa{sv}}", ["/org/bluez/hci0/dev_00", {}])
    await until(entered.is_set, what="the worker at the stranger's signal")

    def release():
        go.set()
        logger.removeFilter(hold)
        peer.disconnect()
    return release


@pytest.mark.parametrize("read_by", ["init_adapter", "restart"])
async def test_a_device_added_right_after_the_objects_were_read(bus, start_bluez, events, caplog, read_by):
    # Another client's discovery makes BlueZ add a device just after it answered the central's
    # GetManagedObjects, and the central reads the reply and that InterfacesAdded together.
    dev = tlvo_device()
    bluez = start_bluez()
    if read_by == "restart":
        await ble.init_adapter()
        bluez.hold_objects()
        bluez.restart()  # the central reads the objects of the BlueZ that is back
        read = until(lambda: "BlueZ is back on the bus." in messages(caplog), what="BlueZ back")
    else:
        bluez.hold_objects()
        read = asyncio.ensure_future(ble.init_adapter())
    await until(bluez.holding, what="the central's GetManagedObjects")
    release = await stall_worker(bus.address, bluez.clients()[0])
    bluez.release_objects(then_add=[dev])
    release()
    await read
    assert messages(caplog, level="ERROR") == []
    # The device is known: its advertisements (changes of a known device) are scan results.
    await ble.start_scan()
    await until(lambda: [a for a in events.of("scan_result") if a[0] == dev.id], what="the device's scan result")
    await ble.stop_scan()
    assert [c[1] for c in bluez.call_log()].count("GetManagedObjects") == (2 if read_by == "restart" else 1)


@pytest.mark.parametrize("floods", [1, 3])
async def test_more_signals_than_kept_while_the_objects_are_read(start_bluez, events, caplog, floods):
    # What BlueZ sends while its objects are read is kept up to a bound; past it they are read again,
    # a few times at most.
    dev = tlvo_device()
    bluez = start_bluez()
    bluez.hold_objects(floods)
    init = asyncio.ensure_future(ble.init_adapter())
    for i in range(floods):
        await until(bluez.holding, what="the central's GetManagedObjects")
        bluez.send_signal("/org/bluez/hci0", PROPS_IFACE, "PropertiesChanged", "sa{sv}as",
                          [ADAPTER_IFACE, {"Discoverable": Variant("b", False)}, []], times=5000)
        bluez.release_objects(then_add=[dev] if i == 0 else [])
    await init
    reads = [c[1] for c in bluez.call_log()].count("GetManagedObjects")
    assert sum(m.startswith("BlueZ's signals while its objects were read passed what is kept ")
               for m in messages(caplog, "qz_device_sdk.ble.bluez")) == floods
    if floods == 3:
        assert messages(caplog, level="ERROR") == ["Failed to initialize the central adapter: BlueZ's objects "
                                                   "changed faster than they could be read"]
        assert reads == 3
        return
    assert messages(caplog, level="ERROR") == [] and reads == 2
    await ble.start_scan()
    await until(lambda: [a for a in events.of("scan_result") if a[0] == dev.id], what="the device's scan result")
    await ble.stop_scan()


@pytest.mark.parametrize("args,error", [
    pytest.param(("0d740001-d26f-4dbb-95e8-a4f5c55c57a9",), "argument 'with_uuids': Can't extract `str` to `Vec`",
                 id="str"),
    pytest.param(({"0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},), "argument 'with_uuids': 'set' object cannot be "
                 "converted to 'Sequence'", id="set"),
    pytest.param(([1],), "argument 'with_uuids': 'int' object cannot be converted to 'PyString'", id="item"),
])
async def test_refused_uuid_arguments(args, error):
    with pytest.raises(TypeError) as e:
        ble.start_scan(*args)
    assert str(e.value) == error


async def test_text_that_is_no_uuid(start_bluez, caplog):
    bluez = start_bluez()
    await ble.init_adapter()
    bluez.clear_calls()
    caplog.clear()
    with pytest.raises(RuntimeError, match=r'^invalid UUID "0d74-nope":'):
        await ble.start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d74-nope"])
    assert messages(caplog) == [] and bluez.call_log() == []
    await ble.start_scan()  # the flag was never taken
    assert [c[1] for c in bluez.call_log()] == ["SetDiscoveryFilter", "StartDiscovery"]



@pytest.mark.parametrize("options,recover", [
    pytest.param({"adapters": [Adapter(powered=False)]}, lambda bluez: bluez.set_powered("hci0", True),
                 id="powered_off_start_refused"),
    pytest.param({"refuse": {"SetDiscoveryFilter": "org.bluez.Error.NotReady: Resource Not Ready"}},
                 lambda bluez: bluez.refuse.clear(), id="filter_refused"),
])
async def test_a_refused_scan_is_an_error_record(start_bluez, events, caplog, options, recover):
    bluez = start_bluez([tlvo_device()], **options)
    await ble.init_adapter()
    assert await ble.start_scan() == ()
    assert messages(caplog, level="ERROR") == ["Failed to start scan: org.bluez.Error.NotReady: Resource Not Ready"]
    assert not bluez.discovering()
    # The flag was reset: the next start is no "already running" refusal but a new request.
    recover(bluez)
    bluez.clear_calls()
    await ble.start_scan()
    assert [c[1] for c in bluez.call_log()] == ["SetDiscoveryFilter", "StartDiscovery"]
    await until(lambda: events.of("scan_result"), what="a scan result")
