#!/usr/bin/env python3
"""A 1 MiB firmware image through each update protocol against the simulated hand on an unpaced
pty, by PyModbusClient.start_dfu and by the peer a Python user would write without us (pymodbus for
the update-mode write, pyserial for the transfer, the protobuf runtime for the OTA messages), side
by side: wall time, CPU time of the updating process (the simulated hand runs in a process of its
own), bytes on the wire per image byte, and the time those bytes take on a real line at the
protocol's rate (the protocol's fixed pauses counted apart).

    python3 bench/dfu_bench.py [--size 1048576]

Target: on a real line the wire, not the software, bounds an update: the whole update on the
unpaced pty, simulated hand included, takes at most a quarter of the line time of its bytes.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.sim.dfu import crc32_words, ota_file  # noqa: E402

PAUSE = 0.2  # the OTA exchange pauses before the firmware information and before the first chunk
TARGET = 0.25


def cpu_seconds() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


class Hand:
    """The simulated hand in its own process; `update()` is the record of the update that ended."""

    def __init__(self, model: str):
        self.proc = subprocess.Popen([sys.executable, "-m", "tests.sim", "--model", model, "--log-updates"],
                                     cwd=ROOT, stdout=subprocess.PIPE, text=True)
        self.port = self.proc.stdout.readline().strip()

    def update(self) -> dict:
        return json.loads(self.proc.stdout.readline())

    def __enter__(self) -> Hand:
        return self

    def __exit__(self, *exc) -> None:
        self.proc.terminate()
        self.proc.wait(5)


# -- ours -----------------------------------------------------------------------------------------


def ours(port: str, protocol: str, path: str) -> float:
    from qz_device_sdk import vorak

    vorak.init_config(vorak.VorakFirmwareType.V2Standard if protocol == "bootloader" else vorak.VorakFirmwareType.V1Standard)

    async def run() -> float:
        loop = asyncio.get_running_loop()
        done = asyncio.Event()
        final = []

        def on_state(slave, state):
            if state in (4, 5):
                final.append(state)
                loop.call_soon_threadsafe(done.set)

        client = vorak.PyModbusClient(port, 115200, 1)
        start = time.perf_counter()
        await client.start_dfu(1, path, 0, on_state, lambda slave, fraction: None)
        await done.wait()
        elapsed = time.perf_counter() - start
        assert final == [4], final
        return elapsed

    return asyncio.run(run())


# -- the peer -------------------------------------------------------------------------------------


def enter_update_mode(port: str) -> None:
    from pymodbus.client import ModbusSerialClient

    client = ModbusSerialClient(port, baudrate=115200, timeout=1)
    client.connect()
    client.write_register(900, 1, device_id=1)
    client.close()


def read_exact(ser, n: int) -> bytes:
    data = ser.read(n)
    if len(data) != n:
        raise RuntimeError("the hand did not answer")
    return data


def peer_bootloader(port: str, image: bytes) -> None:
    import serial

    def frame(data: bytes) -> bytes:
        head = bytes([0xA5, 1, len(data)]) + data
        return head + bytes([sum(head) & 0xFF])

    def answer(ser) -> bytes:
        head = read_exact(ser, 3)
        rest = read_exact(ser, head[2] + 1)
        return (head + rest)[3:-1]

    enter_update_mode(port)
    with serial.Serial(port, 460800, timeout=2) as ser:
        ser.write(frame(b"\xf0"))
        answer(ser)
        ser.write(frame(b"\xf1" + len(image).to_bytes(3, "big") + b"\x3b\x91\x3c"))
        if answer(ser)[1] != 0:
            raise RuntimeError("Start Upgrade refused")
        offset = 0
        while offset < len(image):
            ser.write(frame(b"\xf2" + offset.to_bytes(3, "big") + image[offset : offset + 60]))
            offset = int.from_bytes(answer(ser)[1:4], "big")
        ser.write(frame(b"\xf3" + crc32_words(image).to_bytes(4, "big")))
        if answer(ser)[1] != 0:
            raise RuntimeError("Transfer Done refused")


def vorak_messages():
    """The hand's message classes, made from the schema by the protobuf runtime."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    schema = ROOT / "src" / "proto" / "schema"
    with tempfile.NamedTemporaryFile(suffix=".desc") as desc:
        subprocess.run(["protoc", f"-I{schema}", "--include_imports", f"--descriptor_set_out={desc.name}",
                        str(schema / "vorak_proto.proto")], check=True)
        files = descriptor_pb2.FileDescriptorSet.FromString(Path(desc.name).read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    get = message_factory.GetMessageClass
    return (get(pool.FindMessageTypeByName("qz.vorak_proto.UAppToMtr")),
            get(pool.FindMessageTypeByName("qz.vorak_proto.UMtrToApp")))


def peer_ota(port: str, image: bytes, messages) -> None:
    import serial

    request_type, response_type = messages

    def send(ser, fill) -> None:
        request = request_type()
        fill(request.ota_operation_request)
        payload = request.SerializeToString()
        head = b"ZwMT" + bytes([2, 3]) + struct.pack(">H", len(payload)) + payload
        head += bytes(-len(head) % 4)
        ser.write(head + struct.pack(">I", crc32_words(head)))

    def receive(ser):
        head = read_exact(ser, 8)
        n = struct.unpack(">H", head[6:8])[0]
        body = read_exact(ser, n + (-(8 + n) % 4) + 4)
        return response_type.FromString(body[:n]).ota_resp

    enter_update_mode(port)
    with serial.Serial(port, 115200, timeout=2) as ser:
        send(ser, lambda op: setattr(op, "cmd_code", 1))
        while receive(ser).cmd_status != 3:  # OK_OTA_STARTED
            pass
        time.sleep(PAUSE)

        def info(op):
            op.cmd_code = 2
            op.firmware_info.ota_version, op.firmware_info.image_size = 1, len(image)
            op.firmware_info.crc32 = crc32_words(image)

        send(ser, info)
        resp = receive(ser)
        time.sleep(PAUSE)
        while resp.cmd_status != 6:  # OK_FW_UPDATED
            offset = resp.cmd_extra_info.next_offset_expected

            def data(op, offset=offset):
                op.cmd_code = 3
                op.firmware_data.offset, op.firmware_data.data = offset, image[offset : offset + 499]

            send(ser, data)
            resp = receive(ser)


# -- the run --------------------------------------------------------------------------------------


def measure(protocol: str, run) -> dict:
    with Hand("v2" if protocol == "bootloader" else "v1") as hand:
        cpu = cpu_seconds()
        start = time.perf_counter()
        elapsed = run(hand.port)
        wall = elapsed if elapsed is not None else time.perf_counter() - start
        cpu = cpu_seconds() - cpu
        record = hand.update()
    assert record["outcome"] == "completed", record
    return {"wall": wall, "cpu": cpu, **record}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1 << 20)
    args = parser.parse_args()
    logging.getLogger("qz_device_sdk").setLevel(logging.WARNING)
    import qz_device_sdk  # noqa: F401  (imported before anything is timed)

    image = os.urandom(args.size)
    messages = vorak_messages()
    with tempfile.TemporaryDirectory() as tmp:
        raw, ota = Path(tmp) / "image.bin", Path(tmp) / "ota.bin"
        raw.write_bytes(image)
        ota.write_bytes(ota_file(image))
        rows = {
            "bootloader": [("qz_device_sdk", measure("bootloader", lambda port: ours(port, "bootloader", str(raw)))),
                           ("pyserial peer", measure("bootloader", lambda port: peer_bootloader(port, image)))],
            "ota": [("qz_device_sdk", measure("ota", lambda port: ours(port, "ota", str(ota)))),
                    ("pyserial peer", measure("ota", lambda port: peer_ota(port, image, messages)))],
        }

    print(f"image {args.size} bytes; unpaced pty; the simulated hand in its own process")
    print(f"{'protocol':<11}{'who':<15}{'wall s':>8}{'cpu s':>8}{'wire bytes':>12}{'per image byte':>16}"
          f"{'line s':>9}{'pauses s':>10}{'wall/line':>11}")
    ok = True
    for protocol, results in rows.items():
        for who, r in results:
            wire = r["bytes_in"] + r["bytes_out"]
            line = wire * 10 / r["line_speed"]
            pauses = 2 * PAUSE if protocol == "ota" else 0.0
            ratio = (r["wall"] - pauses) / line
            if who == "qz_device_sdk":
                ok &= ratio <= TARGET
            print(f"{protocol:<11}{who:<15}{r['wall']:>8.2f}{r['cpu']:>8.2f}{wire:>12}{wire / args.size:>16.3f}"
                  f"{line:>9.2f}{pauses:>10.1f}{ratio:>11.3f}")
        (_, a), (_, b) = results
        print(f"{'':<11}{'ours/peer':<15}{a['wall'] / b['wall']:>8.2f}{a['cpu'] / b['cpu']:>8.2f}"
              f"   (line rate {results[0][1]['line_speed']} bit/s)")
    print(f"target: wall time (pauses left out) at most {TARGET} of the line time of the wire bytes: "
          f"{'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
