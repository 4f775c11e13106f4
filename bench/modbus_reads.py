#!/usr/bin/env python3
"""Hand reads from asyncio, side by side with pymodbus in the same run, against a minimal responder
on a pty in a process of its own (so each client's CPU time is that of its own process):
PyModbusClient.get_finger_positions against pymodbus's AsyncModbusSerialClient.read_input_registers
(6 input registers), awaited one after another with replies at once and with replies paced 2 ms after
their requests (the line time of a short read at 115200 baud), and by four clients on four ports
under asyncio.gather. Per request: requests per second, client CPU time (user and system) and
voluntary context switches, each as the median of several rounds and as the median ratio to
pymodbus's, with the targets beside them. Then the native request layer alone, which no Python
caller takes.

    python3 bench/modbus_reads.py [--build build/bench] [--count 5000] [--rounds 5]

Needs the responder and the native reader built (cmake -DQZ_BUILD_BENCH=ON, target qz_bench) and
the module installed.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import resource
import statistics
import subprocess
import sys
import time
from contextlib import ExitStack
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACE_US = 2000
REGISTERS = 6  # get_finger_positions reads six input registers


class Responder:
    def __init__(self, exe: Path, pace_us: int = 0):
        self.proc = subprocess.Popen([str(exe), str(pace_us)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = self.proc.stdout.readline().strip()

    def __enter__(self) -> Responder:
        return self

    def __exit__(self, *exc) -> None:
        self.proc.stdin.close()
        self.proc.wait(5)


def usage() -> tuple[float, float, int]:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime, u.ru_stime, u.ru_nvcsw


# ---- the two clients, as a competent user would write each ----

async def ours(port: str):
    from qz_device_sdk import vorak

    client = vorak.PyModbusClient(port, 115200, 1)

    async def read():
        await client.get_finger_positions(1)

    async def done():
        await vorak.modbus_close(client)

    return read, done


async def theirs(port: str):
    from pymodbus.client import AsyncModbusSerialClient

    client = AsyncModbusSerialClient(port, baudrate=115200, timeout=1, retries=0)
    await client.connect()

    async def read():
        r = await client.read_input_registers(2000, count=REGISTERS, device_id=1)
        if r.isError():
            raise RuntimeError(f"read failed: {r}")

    async def done():
        client.close()

    return read, done


CLIENTS = {"qz_device_sdk": ours, "pymodbus": theirs}


def measure(exe: Path, make, count: int, clients: int, pace_us: int) -> dict:
    """`clients` clients on ports of their own, each awaiting `count` reads one after another, all
    of them under one asyncio.gather."""
    with ExitStack() as stack:
        ports = [stack.enter_context(Responder(exe, pace_us)).port for _ in range(clients)]

        async def run() -> dict:
            made = [await make(p) for p in ports]
            for read, _ in made:
                for _ in range(20):
                    await read()

            async def reads(read):
                for _ in range(count):
                    await read()

            user0, sys0, vcs0 = usage()
            t0 = time.perf_counter()
            await asyncio.gather(*(reads(read) for read, _ in made))
            wall = time.perf_counter() - t0
            user1, sys1, vcs1 = usage()
            for _, done in made:
                await done()
            n = count * clients
            return {"rate": n / wall, "user": 1e6 * (user1 - user0) / n, "sys": 1e6 * (sys1 - sys0) / n,
                    "cpu": 1e6 * (user1 - user0 + sys1 - sys0) / n, "vcs": (vcs1 - vcs0) / n}

        return asyncio.run(run())


COLUMNS = [("rate", "requests/s", "{:.0f}"), ("user", "user us/req", "{:.1f}"), ("sys", "sys us/req", "{:.1f}"),
           ("cpu", "CPU us/req", "{:.1f}"), ("vcs", "vol. switches/req", "{:.2f}")]


def show(title: str, rounds: list[dict], targets: dict) -> None:
    print(title)
    print(f"  {'':<16}" + "".join(f"{head:>19}" for _, head, _ in COLUMNS))
    for name in CLIENTS:
        row = {key: statistics.median(r[name][key] for r in rounds) for key, _, _ in COLUMNS}
        print(f"  {name:<16}" + "".join(f"{fmt.format(row[key]):>19}" for key, _, fmt in COLUMNS))
    ratio = {key: statistics.median(r["qz_device_sdk"][key] / r["pymodbus"][key] if r["pymodbus"][key] else 0.0
                                    for r in rounds) for key, _, _ in COLUMNS}
    print(f"  {'ratio':<16}" + "".join(f"{ratio[key]:>18.2f}x" for key, _, _ in COLUMNS))
    for key, (text, bound, at_most) in targets.items():
        met = ratio[key] <= bound if at_most else ratio[key] >= bound
        print(f"  target: {text} {'<=' if at_most else '>='} {bound}x pymodbus's; measured {ratio[key]:.2f}x "
              f"({'met' if met else 'NOT met'})")
    print()


def native(build: Path, count: int) -> dict:
    with Responder(build / "bench" / "rtu_responder") as responder:
        out = subprocess.run([str(build / "bench" / "modbus_read_bench"), responder.port, str(count)],
                             check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--count", type=int, default=5000, help="reads per client, unpaced")
    parser.add_argument("--paced-count", type=int, default=1000, help="reads per client, paced")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    exe = args.build / "bench" / "rtu_responder"
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    scenarios = [
        ("sequential", args.count, 1, 0,
         {"cpu": ("CPU per request", 0.4, True), "rate": ("requests per second", 1.5, False)}),
        ("paced", args.paced_count, 1, PACE_US, {"cpu": ("CPU per request", 0.6, True)}),
        ("gathered", args.count, 4, 0, {}),
    ]
    results = {name: [] for name, *_ in scenarios}
    for k in range(args.rounds):
        for name, count, clients, pace, _ in scenarios:
            order = list(CLIENTS.items()) if k % 2 == 0 else list(reversed(CLIENTS.items()))
            results[name].append({client: measure(exe, make, count, clients, pace) for client, make in order})
    load = os.getloadavg()[0]
    print(f"Median of {args.rounds} rounds; get_finger_positions against read_input_registers of {REGISTERS} "
          f"registers, 115200 baud ptys; load average {load:.1f} on {os.cpu_count()} cores\n")
    for name, count, clients, pace, targets in scenarios:
        what = {"sequential": f"{count} reads awaited one after another, replies at once",
                "paced": f"{count} reads awaited one after another, replies {pace // 1000} ms after their requests",
                "gathered": f"{clients} clients on {clients} ports under asyncio.gather, {count} reads each"}[name]
        show(what, results[name], targets)

    rows = [native(args.build, args.count) for _ in range(args.rounds)]
    r = {key: statistics.median(x[key] for x in rows) for key in ("requests", "seconds", "cpu_seconds")}
    print(f"The native request layer alone on a worker (C++, no Python caller takes this path): "
          f"{r['requests'] / r['seconds']:.0f} requests/s, {1e6 * r['cpu_seconds'] / r['requests']:.1f} us CPU/request")
    return 0


if __name__ == "__main__":
    sys.exit(main())
