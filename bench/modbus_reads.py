#!/usr/bin/env python3
"""Sequential Modbus reads against a minimal responder on a pty, by our client and by pymodbus's
async serial client, side by side: requests per second and client CPU time per request. The
responder runs in a process of its own, so each client's CPU time is that of its own process.

Rows: 2,000 reads of 6 input registers through the native request layer (on BRIDGE_RUNTIME and on
a one-worker runtime) and by pymodbus; and, when the module is importable, 2,000 reads of 10 input
registers through PyModbusClient.get_device_sn from asyncio, against pymodbus reading the same.

    python3 bench/modbus_reads.py [--build build/bench] [--count 2000]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cpu_seconds() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


class Responder:
    def __init__(self, exe: Path):
        self.proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = self.proc.stdout.readline().strip()

    def __enter__(self) -> Responder:
        return self

    def __exit__(self, *exc) -> None:
        self.proc.stdin.close()
        self.proc.wait(5)


def native(build: Path, count: int, threads: int | None) -> dict:
    env = dict(os.environ)
    if threads:
        env["QZ_BENCH_THREADS"] = str(threads)
    with Responder(build / "bench" / "rtu_responder") as responder:
        out = subprocess.run([str(build / "bench" / "modbus_read_bench"), responder.port, str(count)],
                             check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def timed_loop(build: Path, count: int, make_read) -> dict:
    """Runs `count` awaits of the read that `make_read(port)` sets up, in this process."""
    with Responder(build / "bench" / "rtu_responder") as responder:
        async def run() -> dict:
            read, done = await make_read(responder.port)
            for _ in range(10):
                await read()
            cpu0, t0 = cpu_seconds(), time.perf_counter()
            for _ in range(count):
                await read()
            wall, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
            await done()
            return {"requests": count, "seconds": wall, "cpu_seconds": cpu}

        return asyncio.run(run())


def pymodbus_reads(registers: int):
    from pymodbus.client import AsyncModbusSerialClient

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    async def make(port):
        client = AsyncModbusSerialClient(port, baudrate=115200, timeout=1, retries=0)
        await client.connect()

        async def read():
            r = await client.read_input_registers(3010, count=registers, device_id=1)
            if r.isError():
                raise RuntimeError(f"read failed: {r}")

        async def done():
            client.close()

        return read, done

    return make


def ours_from_python():
    from qz_device_sdk import vorak

    async def make(port):
        client = vorak.PyModbusClient(port, 115200, 1)

        async def read():
            await client.get_device_sn(1)

        async def done():
            await vorak.modbus_close(client)

        return read, done

    return make


def show(title: str, rows: dict, ours: str, theirs: str) -> None:
    print(title)
    print(f"  {'client':<40}{'requests/s':>12}{'CPU us/request':>16}")
    for name, r in rows.items():
        print(f"  {name:<40}{r['requests'] / r['seconds']:>12.0f}{1e6 * r['cpu_seconds'] / r['requests']:>16.1f}")
    q, p = rows[ours], rows[theirs]
    cpu = (q["cpu_seconds"] / q["requests"]) / (p["cpu_seconds"] / p["requests"])
    rate = (q["requests"] / q["seconds"]) / (p["requests"] / p["seconds"])
    print(f"  {ours}: CPU per request {cpu:.2f}x pymodbus's (target at most 0.5x), "
          f"requests per second {rate:.2f}x (target at least 1x)")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--count", type=int, default=2000)
    args = parser.parse_args()

    rows = {
        "native, BRIDGE_RUNTIME": native(args.build, args.count, None),
        "native, one worker": native(args.build, args.count, 1),
        "pymodbus async": timed_loop(args.build, args.count, pymodbus_reads(6)),
    }
    show(f"{args.count} sequential reads of 6 input registers (115200 baud pty, minimal responder)", rows,
         "native, BRIDGE_RUNTIME", "pymodbus async")
    try:
        import qz_device_sdk  # noqa: F401
    except ImportError:
        print("(qz_device_sdk not importable: the asyncio comparison is skipped)")
        return 0
    rows = {
        "PyModbusClient.get_device_sn (asyncio)": timed_loop(args.build, args.count, ours_from_python()),
        "pymodbus async": timed_loop(args.build, args.count, pymodbus_reads(10)),
    }
    show(f"{args.count} sequential reads of 10 input registers from asyncio", rows,
         "PyModbusClient.get_device_sn (asyncio)", "pymodbus async")
    return 0


if __name__ == "__main__":
    sys.exit(main())
