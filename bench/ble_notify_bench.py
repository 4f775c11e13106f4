#!/usr/bin/env python3
"""BLE notifications from the simulated BlueZ to a Python callback: qz_device_sdk.ble and bleak,
each in its own process, both subscribed to the same characteristic of the same simulated device,
receive the same stream in the same run. Each notification carries its sequence number and the
CLOCK_MONOTONIC time it was sent, so each receiver measures latency (sent -> in the callback),
throughput (first to last notification) and its own CPU time per notification.

    python bench/ble_notify_bench.py [--count 20000] [--paced-rate 1000] [--size 20] [--build build/bench]

Targets: unpaced, at least bleak's throughput; in every run, at most half of bleak's CPU time per
notification.

When bench/dbus_signal_floor is built (cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
-DQZ_BUILD_MODULE=OFF -DQZ_BUILD_BENCH=ON && cmake --build build/bench --target dbus_signal_floor),
it receives the same stream in the same run as a third receiver: libdbus's own receive path with
no Python, the floor of any receiver built on libdbus.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.sim.ble import TLVO_DATA, PrivateBus, tlvo_device  # noqa: E402

DEVICE = tlvo_device()


class Recorder:
    """What a competent user's callback does: note the arrival, nothing more."""

    def __init__(self, count, loop):
        self.count, self.loop = count, loop
        self.arrivals = []
        self.cpu = []
        self.done = asyncio.Event()

    def __call__(self, value):
        now = time.monotonic_ns()
        self.arrivals.append((now, value))
        n = len(self.arrivals)
        if n == 1 or n == self.count:
            self.cpu.append(time.process_time())
        if n == self.count:
            self.loop.call_soon_threadsafe(self.done.set)

    def report(self, name):
        sent = [int.from_bytes(v[8:16], "little") for _, v in self.arrivals]
        seqs = [int.from_bytes(v[:8], "little") for _, v in self.arrivals]
        lat = sorted((t - s) / 1e3 for (t, _), s in zip(self.arrivals, sent))
        span = (self.arrivals[-1][0] - self.arrivals[0][0]) / 1e9
        n = len(self.arrivals)
        return {"name": name, "received": n, "in_order": seqs == sorted(seqs) and len(set(seqs)) == n,
                "per_s": (n - 1) / span if span > 0 else float("inf"),
                "p50_us": lat[n // 2], "p99_us": lat[min(n - 1, n * 99 // 100)],
                "cpu_us": (self.cpu[-1] - self.cpu[0]) * 1e6 / (n - 1)}


async def qz_client(count):
    from qz_device_sdk import ble
    loop = asyncio.get_running_loop()
    rec = Recorder(count, loop)
    up = asyncio.Event()
    ble.set_connection_state_callback(lambda i, s: s == 1 and loop.call_soon_threadsafe(up.set))
    ble.set_received_data_callback(lambda i, v: rec(v))
    await ble.init_adapter()
    await ble.connect(DEVICE.id)  # BlueZ knows it: bleak, started first, scanned and connected it
    await asyncio.wait_for(up.wait(), 20)
    return rec, lambda: ble.disconnect(DEVICE.id)


async def bleak_client(count):
    from bleak import BleakClient, BleakScanner
    loop = asyncio.get_running_loop()
    rec = Recorder(count, loop)
    device = await BleakScanner.find_device_by_address(DEVICE.address, timeout=20)
    client = BleakClient(device)
    await client.connect()
    await client.start_notify(TLVO_DATA, lambda char, value: rec(value))
    return rec, client.disconnect


async def client_main(kind, count, timeout):
    rec, disconnect = await (qz_client if kind == "qz" else bleak_client)(count)
    print("READY", flush=True)
    try:
        await asyncio.wait_for(rec.done.wait(), timeout)
    except asyncio.TimeoutError:
        pass
    print(json.dumps(rec.report(kind) if len(rec.arrivals) > 1 else {"name": kind, "received": len(rec.arrivals)}),
          flush=True)
    await disconnect()
    await asyncio.sleep(0.2)


def stream(address, count, rate, size):
    """Asks the simulator for one stream of notifications over its control interface."""
    from dbus_fast import Message
    from dbus_fast.aio import MessageBus

    async def run():
        bus = await MessageBus(bus_address=address).connect()
        reply = await bus.call(Message(destination="org.bluez", path="/org/qzsim/ble", interface="org.qzsim.BleControl1",
                                       member="Stream", signature="ssudu",
                                       body=[DEVICE.address, TLVO_DATA, count, float(rate), size]))
        bus.disconnect()
        return reply.body[0]
    return asyncio.run(run())


def one_run(address, count, rate, size, floor=None):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    clients = {}
    commands = {kind: [sys.executable, __file__, "--client", kind, "--count", str(count)] for kind in ("bleak", "qz")}
    if floor:
        commands["floor"] = [str(floor), str(count)]
    for kind, command in commands.items():  # one after the other: a connected device no longer advertises
        c = clients[kind] = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
        line = c.stdout.readline().strip()
        if line != "READY":
            raise SystemExit(f"{kind} did not get ready: {line!r}")
    clients = [clients[kind] for kind in ("qz", "bleak", "floor") if kind in clients]
    sent = stream(address, count, rate, size)
    results = [json.loads(c.stdout.readline()) for c in clients]
    for c in clients:
        c.wait(10)
    return sent, results


def show(title, sent, results):
    print(f"\n{title}: {sent} notifications sent")
    print(f"  {'receiver':14s} {'received':>8s} {'in order':>8s} {'notif/s':>10s} {'p50 us':>9s} {'p99 us':>9s} "
          f"{'CPU us/notif':>13s}")
    for r in results:
        if "per_s" not in r:
            print(f"  {r['name']:14s} {r['received']:8d}  (too few to measure)")
            continue
        print(f"  {r['name']:14s} {r['received']:8d} {str(r['in_order']):>8s} {r['per_s']:10.0f} {r['p50_us']:9.0f} "
              f"{r['p99_us']:9.0f} {r['cpu_us']:13.2f}")
    ratios = {}
    qz, bleak = results[:2]
    if "per_s" in qz and "per_s" in bleak:
        ratios["throughput qz/bleak"] = qz["per_s"] / bleak["per_s"]
        ratios["CPU qz/bleak"] = qz["cpu_us"] / bleak["cpu_us"]
        print(f"  throughput qz/bleak = {ratios['throughput qz/bleak']:.2f} (target >= 1.00)"
              f"   CPU per notification qz/bleak = {ratios['CPU qz/bleak']:.2f} (target <= 0.50)")
    if len(results) > 2 and "per_s" in results[2] and "per_s" in bleak:
        ratios["CPU floor/bleak"] = results[2]["cpu_us"] / bleak["cpu_us"]
        print(f"  CPU per notification libdbus floor/bleak = {ratios['CPU floor/bleak']:.2f}"
              f" (no receiver on libdbus can go below it)")
    return ratios


def show_medians(title, runs):
    """The median of each figure over the runs (the machine's load varies from run to run)."""
    print(f"\n{title}, median of {len(runs)} runs:")
    for name in dict.fromkeys(r["name"] for rs, _ in runs for r in rs):
        rows = [r for rs, _ in runs for r in rs if r["name"] == name and "per_s" in r]
        if rows:
            print(f"  {name:14s} notif/s {statistics.median(r['per_s'] for r in rows):8.0f}"
                  f"   p50 us {statistics.median(r['p50_us'] for r in rows):6.0f}"
                  f"   p99 us {statistics.median(r['p99_us'] for r in rows):6.0f}"
                  f"   CPU us/notif {statistics.median(r['cpu_us'] for r in rows):7.2f}")
    for key in dict.fromkeys(k for _, ratios in runs for k in ratios):
        values = [ratios[key] for _, ratios in runs if key in ratios]
        print(f"  {key:22s} {statistics.median(values):.2f}   (runs: {' '.join(f'{v:.2f}' for v in values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20000, help="notifications per unpaced run")
    parser.add_argument("--paced-rate", type=float, default=1000.0, help="notifications per second of the paced run")
    parser.add_argument("--paced-count", type=int, default=3000)
    parser.add_argument("--size", type=int, default=20, help="bytes per notification (at least 16)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each kind; more than one prints medians")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench",
                        help="CMake tree with bench/dbus_signal_floor (the libdbus floor, optional)")
    parser.add_argument("--client", choices=["qz", "bleak"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        asyncio.run(client_main(args.client, args.count, timeout=120))
        return
    floor = args.build / "bench" / "dbus_signal_floor"
    if not floor.is_file():
        print(f"(no {floor}: the libdbus floor is not measured)")
        floor = None
    with PrivateBus() as bus:
        sim = subprocess.Popen([sys.executable, "-m", "tests.sim.ble", "--address", bus.address, "--notify-hz", "0"],
                               cwd=ROOT, stdout=subprocess.PIPE, text=True)
        try:
            sim.stdout.readline()
            time.sleep(0.2)
            cases = [("unpaced", args.count, 0.0), (f"paced at {args.paced_rate:.0f}/s", args.paced_count,
                                                     args.paced_rate)]
            runs = {title: [] for title, _, _ in cases}
            for _ in range(args.runs):
                for title, count, rate in cases:
                    sent, results = one_run(bus.address, count, rate, args.size, floor)
                    runs[title].append((results, show(title, sent, results)))
            if args.runs > 1:
                for title, _, _ in cases:
                    show_medians(title, runs[title])
        finally:
            sim.terminate()
            sim.wait(10)


if __name__ == "__main__":
    main()
