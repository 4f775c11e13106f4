#!/usr/bin/env python3
"""Takes the Bluetooth adapter, scans for the maker's devices, connects the first one found, prints
its battery level, device information and a few notifications, then disconnects.

    python3 examples/ble.py [notifications]

BlueZ is reached on the system bus (DBUS_SYSTEM_BUS_ADDRESS selects another one, such as the
simulator's: python -m tests.sim.ble).
"""

import asyncio
import sys

from qz_device_sdk import ble

STATES = {s.int_value: str(s).split(".")[1] for s in (ble.ConnectionState.Connecting, ble.ConnectionState.Connected,
                                                        ble.ConnectionState.Disconnecting,
                                                        ble.ConnectionState.Disconnected)}


async def main(wanted: int) -> int:
    loop = asyncio.get_running_loop()
    found: asyncio.Future = loop.create_future()
    connection: asyncio.Queue = asyncio.Queue()
    data: asyncio.Queue = asyncio.Queue()

    # Callbacks run on the module's worker threads: hand what they get to the loop.
    def on_scan_result(device_id, result):
        print(f"  found {result.name} ({device_id}), RSSI {result.rssi} dBm, battery {result.battery_level}%"
              f"{', pairing' if result.is_in_pairing_mode else ''}")
        if result.name != "N/A" and result.battery_level:
            loop.call_soon_threadsafe(lambda: found.done() or found.set_result(device_id))

    ble.set_adapter_state_callback(lambda state: print(f"  adapter: {ble.CentralAdapterState(state)}"))
    ble.set_scan_result_callback(on_scan_result)
    ble.set_connection_state_callback(
        lambda device_id, state: loop.call_soon_threadsafe(connection.put_nowait, STATES[state]))
    ble.set_battery_level_callback(lambda device_id, level: print(f"  battery level: {level}%"))
    ble.set_device_info_callback(lambda device_id, info: print(
        f"  {info.manufacturer} {info.model}, serial {info.serial}, hardware {info.hardware}, "
        f"firmware {info.firmware}"))
    ble.set_received_data_callback(lambda device_id, value: loop.call_soon_threadsafe(data.put_nowait, value))

    await ble.init_adapter()
    print("scanning...")
    await ble.start_scan()
    try:
        device_id = await asyncio.wait_for(found, 10)
    except asyncio.TimeoutError:
        print("no device found")
        return 1
    finally:
        await ble.stop_scan()

    print(f"connecting {device_id}")
    await ble.connect(device_id)
    while (state := await asyncio.wait_for(connection.get(), 40)) not in ("Connected", "Disconnected"):
        print(f"  {state}")
    print(f"  {state}")
    if state != "Connected":
        return 1
    for _ in range(wanted):
        value = await asyncio.wait_for(data.get(), 10)
        print(f"  notification: {value.hex(' ')}")
    await ble.disconnect(device_id)
    while (state := await asyncio.wait_for(connection.get(), 10)) != "Disconnected":
        print(f"  {state}")
    print(f"  {state}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)))
