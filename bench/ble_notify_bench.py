#!/usr/bin/env python3
"""BLE notifications from the simulated BlueZ to a Python callback: qz_device_sdk.ble and bleak,
each in its own process, both subscribed to the same characteristic of the same simulated device,
receive the same stream in the same run. Each notification carries its sequence number and the
CLOCK_MONOTONIC time it was sent, so each receiver measures latency (sent -> in the callback),
throughput (first to last notification) and its own CPU time per notification.

    python bench/ble_notify_bench.py [--count 20000] [--paced-rate 1000] [--size 20]

Targets: unpaced, at least bleak's throughput; in every run, at most half of bleak's CPU time per
notification.
"""

import argparse
import asyncio
import json
import os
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


def one_run(address, count, rate, size):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    clients = {}
    for kind in ("bleak", "qz"):  # one after the other: a connected device no longer advertises
        c = clients[kind] = subprocess.Popen([sys.executable, __file__, "--client", kind, "--count", str(count)],
                                             stdout=subprocess.PIPE, text=True, env=env)
        line = c.stdout.readline().strip()
        if line != "READY":
            raise SystemExit(f"{kind} did not get ready: {line!r}")
    clients = [clients["qz"], clients["bleak"]]
    sent = stream(address, count, rate, size)
    results = [json.loads(c.stdout.readline()) for c in clients]
    for c in clients:
        c.wait(10)
    return sent, results


def show(title, sent, results):
    print(f"\n{title}: {sent} notifications sent")
    print(f"  {'receiver':10s} {'received':>8s} {'in order':>8s} {'notif/s':>10s} {'p50 us':>9s} {'p99 us':>9s} "
          f"{'CPU us/notif':>13s}")
    for r in results:
        if "per_s" not in r:
            print(f"  {r['name']:10s} {r['received']:8d}  (too few to measure)")
            continue
        print(f"  {r['name']:10s} {r['received']:8d} {str(r['in_order']):>8s} {r['per_s']:10.0f} {r['p50_us']:9.0f} "
              f"{r['p99_us']:9.0f} {r['cpu_us']:13.2f}")
    qz, bleak = results
    if "per_s" in qz and "per_s" in bleak:
        print(f"  throughput qz/bleak = {qz['per_s'] / bleak['per_s']:.2f} (target >= 1.00)"
              f"   CPU per notification qz/bleak = {qz['cpu_us'] / bleak['cpu_us']:.2f} (target <= 0.50)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20000, help="notifications per unpaced run")
    parser.add_argument("--paced-rate", type=float, default=1000.0, help="notifications per second of the paced run")
    parser.add_argument("--paced-count", type=int, default=3000)
    parser.add_argument("--size", type=int, default=20, help="bytes per notification (at least 16)")
    parser.add_argument("--client", choices=["qz", "bleak"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        asyncio.run(client_main(args.client, args.count, timeout=120))
        return
    with PrivateBus() as bus:
        sim = subprocess.Popen([sys.executable, "-m", "tests.sim.ble", "--address", bus.address, "--notify-hz", "0"],
                               cwd=ROOT, stdout=subprocess.PIPE, text=True)
        try:
            sim.stdout.readline()
            time.sleep(0.2)
            show("unpaced", *one_run(bus.address, args.count, 0, args.size))
            show(f"paced at {args.paced_rate:.0f}/s", *one_run(bus.address, args.paced_count, args.paced_rate,
                                                              args.size))
        finally:
            sim.terminate()
            sim.wait(10)


if __name__ == "__main__":
    main()
