#!/usr/bin/env python3
"""Parser throughput on a stream of kit sample frames: the native parser beside a reference parser
in Python (struct, a table-driven CRC-16 and the Python protobuf runtime) over the same bytes, both
fed in 4096-byte chunks. Rows: framing with CRC check only, and end to end (framing, decoding,
handing each message on). Then the native parser on a hostile stream, kit headers that each claim a
64 KiB payload (records formatted as at Python's default level): its CPU per byte against end to end.

Build first:  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_MODULE=OFF \
                -DQZ_BUILD_BENCH=ON && cmake --build build/bench --target msg_parser_bench
Then:         python3 bench/msg_parser_bench.py [--build build/bench]
"""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import timeit

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

CHUNK = 4096
END_TO_END_RATIO = 50.0
FRAMING_NATIVE_BYTES_PER_S = 1e9
PREFIX = b"ZUVK\x02\x0c"
HEADER = 11


def crc16_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC16 = crc16_table()


def crc16_modbus(data):
    crc = 0xFFFF
    table = CRC16
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


class ReferenceParser:
    """Finds kit frames by their prefix, checks length and CRC-16, decodes sensor payloads."""

    def __init__(self, sensor_app=None):
        self.buf = bytearray()
        self.sensor_app = sensor_app
        self.messages = []

    def feed(self, chunk):
        buf = self.buf
        buf += chunk
        while True:
            at = buf.find(PREFIX)
            if at < 0:
                del buf[: max(0, len(buf) - (len(PREFIX) - 1))]
                return
            if at:
                del buf[:at]
            if len(buf) <= HEADER:
                return
            (length,) = struct.unpack_from("<H", buf, 6)
            total = HEADER + length + 2
            if len(buf) < total:
                return
            (crc,) = struct.unpack_from("<H", buf, total - 2)
            if crc16_modbus(memoryview(buf)[: total - 2]) != crc:
                del buf[: len(PREFIX)]
                continue
            source, destination = buf[8], buf[9]
            payload = bytes(buf[HEADER : HEADER + length])
            if self.sensor_app is not None and (source, destination) == (3, 1):
                self.messages.append(("bench", self.sensor_app.FromString(payload)))
            else:
                self.messages.append(("bench", payload))
            del buf[:total]


def python_side(descriptors, stream):
    files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptors, "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    sensor_app = message_factory.GetMessageClass(pool.FindMessageTypeByName("qz.uvo_proto.SensorApp"))

    def run(decoder):
        parser = ReferenceParser(decoder)
        for at in range(0, len(stream), CHUNK):
            parser.feed(stream[at : at + CHUNK])
        return len(parser.messages)

    frames = run(sensor_app)
    assert frames == run(None)
    out = {}
    for name, decoder in (("framing", None), ("end_to_end", sensor_app)):
        out[name] = min(timeit.repeat(lambda: run(decoder), number=3, repeat=3)) / 3
    return out, frames


def native_side(exe, dump):
    env = dict(os.environ, QZ_PARSER_BENCH_DUMP=dump)
    run = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=/chunk:4096$",
                          "--benchmark_repetitions=5"],
                         env=env, check=True, capture_output=True, text=True)
    names = {"BM_framing_crc_only": "framing", "BM_parse_end_to_end": "end_to_end",
             "BM_parse_false_headers": "false_headers"}
    # The best repetition, as the Python side takes the best of its repeats.
    out = {}
    per_byte = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
        name = names[b["run_name"].split("/")[0]]
        out[name] = min(out.get(name, b["real_time"] * unit), b["real_time"] * unit)
        per_byte[name] = min(per_byte.get(name, math.inf), 1 / b["bytes_per_second"])
    return out, per_byte


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "msg_parser_bench")
    descriptors = os.path.join(args.build, "gen", "qz_schemas.desc")
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "stream.bin")
        native, native_per_byte = native_side(exe, dump)
        stream = open(dump, "rb").read()
    python, frames = python_side(descriptors, stream)

    size = len(stream)
    print(f"stream: {size} bytes, {frames} kit sample frames, fed in {CHUNK}-byte chunks")
    print(f"{'':11} {'native MB/s':>11} {'frames/s':>11}  {'python MB/s':>11} {'frames/s':>9}  {'ratio':>6}  target")
    ok = True
    for name in ("framing", "end_to_end"):
        nt, pt = native[name], python[name]
        ratio = pt / nt
        if name == "framing":
            met = size / nt >= FRAMING_NATIVE_BYTES_PER_S
            target = f"native >= {FRAMING_NATIVE_BYTES_PER_S / 1e6:.0f} MB/s"
        else:
            met = ratio >= END_TO_END_RATIO
            target = f">= {END_TO_END_RATIO:.0f}x python"
        ok &= met
        print(f"{name:11} {size / nt / 1e6:11.1f} {frames / nt:11.0f}  {size / pt / 1e6:11.2f} {frames / pt:9.0f}  "
              f"{ratio:5.0f}x  {target} {'met' if met else 'NOT MET'}")
    hostile, valid = native_per_byte["false_headers"], native_per_byte["end_to_end"]
    print(f"false headers claiming 64 KiB: native {1 / hostile / 1e6:.2f} MB/s, {hostile * 1e9:.0f} ns per byte, "
          f"{hostile / valid:.0f}x the CPU per byte of valid frames end to end ({valid * 1e9:.2f} ns)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
