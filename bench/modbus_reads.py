#!/usr/bin/env python3
"""2,000 sequential reads of 6 registers against a minimal responder on a pty, by our Modbus
client and by pymodbus's async serial client, side by side: requests per second and client CPU
time per request. The responder runs in a process of its own, so each client's CPU time is that of
its own process.

    python3 bench/modbus_reads.py [--build build/bench] [--count 2000]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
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

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(5)


def ours(build: Path, count: int) -> dict:
    responder = Responder(build / "bench" / "rtu_responder")
    try:
        out = subprocess.run(
            [str(build / "bench" / "modbus_read_bench"), responder.port, str(count)],
            check=True, capture_output=True, text=True,
        )
    finally:
        responder.close()
    return json.loads(out.stdout)


def pymodbus_reads(build: Path, count: int) -> dict:
    from pymodbus.client import AsyncModbusSerialClient

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    responder = Responder(build / "bench" / "rtu_responder")

    async def run() -> dict:
        client = AsyncModbusSerialClient(responder.port, baudrate=115200, timeout=1, retries=0)
        await client.connect()
        for _ in range(10):
            await client.read_input_registers(2000, count=6, device_id=1)
        cpu0, t0 = cpu_seconds(), time.perf_counter()
        for _ in range(count):
            r = await client.read_input_registers(2000, count=6, device_id=1)
            if r.isError():
                raise RuntimeError(f"read failed: {r}")
        wall, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
        client.close()
        return {"requests": count, "seconds": wall, "cpu_seconds": cpu}

    try:
        return asyncio.run(run())
    finally:
        responder.close()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--count", type=int, default=2000)
    args = parser.parse_args()

    rows = {"qz_device_sdk (native)": ours(args.build, args.count), "pymodbus async": pymodbus_reads(args.build, args.count)}
    print(f"{args.count} sequential reads of 6 input registers, 115200 baud pty, minimal responder")
    print(f"{'client':<26}{'requests/s':>12}{'CPU us/request':>16}")
    for name, r in rows.items():
        print(f"{name:<26}{r['requests'] / r['seconds']:>12.0f}{1e6 * r['cpu_seconds'] / r['requests']:>16.1f}")
    q, p = rows["qz_device_sdk (native)"], rows["pymodbus async"]
    cpu_ratio = (q["cpu_seconds"] / q["requests"]) / (p["cpu_seconds"] / p["requests"])
    rate_ratio = (q["requests"] / q["seconds"]) / (p["requests"] / p["seconds"])
    print(f"CPU per request: {cpu_ratio:.2f}x pymodbus's (target at most 0.5x); "
          f"requests per second: {rate_ratio:.2f}x pymodbus's (target at least 1x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
