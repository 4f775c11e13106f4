"""Runs a simulated BlueZ until interrupted: on a private bus of its own (whose address it prints
as the first line, `DBUS_SYSTEM_BUS_ADDRESS=...`) or on the bus given with --address.

    python -m tests.sim.ble [--notify-hz 20] [--address unix:path=...]

Devices: a Tlvo device and a Qualbe device of the maker, advertising battery level and pairing
state in their manufacturer data, and a beacon of another company. While a client is subscribed,
each maker's device sends a counter on its data characteristic at --notify-hz and its battery
level every few seconds. Other programs drive it over D-Bus (org.qzsim.BleControl1 at
/org/qzsim/ble): Notify(address, uuid, bytes), Stream(address, uuid, count, rate, size),
SetPowered(adapter, powered), Restart(graceful) (BlueZ leaves the bus and comes back as a new owner
of org.bluez; graceful as a stopped bluetoothd, otherwise as a crashed one), e.g.

    dbus-send --bus=$DBUS_SYSTEM_BUS_ADDRESS --dest=org.bluez --print-reply /org/qzsim/ble \
        org.qzsim.BleControl1.Restart boolean:false
"""

import argparse
import asyncio
import sys

from ..sim import serve_until_stopped, stop_on_sigterm
from . import (BATTERY_LEVEL, COMPANY, QUALBE_DATA, TLVO_DATA, Adapter, BluezMock, Device, PrivateBus, qualbe_device,
               tlvo_device)


def demo_devices():
    beacon = Device("C0:FF:EE:00:00:99", "Other Beacon", -80, [], {0x004C: b"\x02\x15\x00"})
    return [tlvo_device(), qualbe_device(), beacon]


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.sim.ble")
    parser.add_argument("--address", help="bus to serve on (default: a private bus of its own)")
    parser.add_argument("--notify-hz", type=float, default=10.0, help="data notifications per second (0: none)")
    args = parser.parse_args()
    bus = None if args.address else PrivateBus()
    address = args.address or bus.address
    tlvo, qualbe, beacon = demo_devices()
    mock = BluezMock(address, [Adapter()], [tlvo, qualbe, beacon])

    async def feed():
        tick = 0
        while True:
            await asyncio.sleep(1 / args.notify_hz if args.notify_hz > 0 else 1.0)
            tick += 1
            for d, uuid in ((tlvo, TLVO_DATA), (qualbe, QUALBE_DATA)):
                if args.notify_hz > 0:
                    mock._notify(d, uuid, tick.to_bytes(4, "little"))
                if tick % 50 == 0:
                    level = max(0, 90 - tick // 50)
                    mock._notify(d, BATTERY_LEVEL, bytes([level]))
                    d.manufacturer_data = {k: bytes([level]) + v[1:] for k, v in d.manufacturer_data.items()}
    task = None
    try:
        stop_on_sigterm()
        print(f"DBUS_SYSTEM_BUS_ADDRESS={address}", flush=True)
        task = mock.run(lambda: asyncio.ensure_future(feed()))
        serve_until_stopped()
    finally:
        if task is not None:
            mock.run(task.cancel)
        mock.close()
        if bus:
            bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
