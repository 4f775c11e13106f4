#!/usr/bin/env python3
"""Decode and JSON throughput of the kit's AFE and IMU packets: the native codec beside the Python
protobuf runtime (upb) on the same bytes.

Build first:  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_MODULE=OFF \
                -DQZ_BUILD_BENCH=ON && cmake --build build/bench --target proto_codec_bench
Then:         python3 bench/proto_codec_bench.py [--build build/bench]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import timeit

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

PACKETS = ["afe", "imu"]  # argument 0 and 1 of the native benchmarks
DECODE_TARGET = 5.0
JSON_TARGET = 20.0


def python_side(descriptors, payloads):
    files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptors, "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    sensor_app = message_factory.GetMessageClass(pool.FindMessageTypeByName("qz.uvo_proto.SensorApp"))
    out = {}
    for name, data in payloads.items():
        decode = min(timeit.repeat(lambda: sensor_app.FromString(data), number=20000, repeat=5)) / 20000
        msg = sensor_app.FromString(data)
        to_json = min(timeit.repeat(lambda: json_format.MessageToJson(msg, indent=None), number=500, repeat=5)) / 500
        out[name] = (decode, to_json)
    return out


def native_side(exe, dump_dir):
    env = dict(os.environ, QZ_PROTO_BENCH_DUMP=dump_dir)
    run = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=BM_Decode/|BM_DecodePooled/|BM_Json/",
                          "--benchmark_repetitions=5"],
                         env=env, check=True, capture_output=True, text=True)
    # The best repetition, as the Python side takes the best of its repeats.
    out = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        kind, packet = b["run_name"].split("/packet:")
        t = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
        key = (kind, PACKETS[int(packet)])
        out[key] = min(out.get(key, t), t)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "proto_codec_bench")
    descriptors = os.path.join(args.build, "gen", "qz_schemas.desc")
    with tempfile.TemporaryDirectory() as tmp:
        native = native_side(exe, tmp)
        payloads = {name: open(os.path.join(tmp, name + ".bin"), "rb").read() for name in PACKETS}
    python = python_side(descriptors, payloads)

    print(f"{'packet':6} {'bytes':>5}  {'operation':9} {'native MB/s':>11} {'msg/s':>10}  {'python MB/s':>11} "
          f"{'msg/s':>10}  {'ratio':>6}  target")
    ok = True
    for name in PACKETS:
        size = len(payloads[name])
        # "decode" is what a message stream does per frame (a pooled message, reused once dropped);
        # "fresh" builds every message from nothing, for comparison.
        for op, native_key, py_time, target in (("decode", "BM_DecodePooled", python[name][0], DECODE_TARGET),
                                                ("fresh", "BM_Decode", python[name][0], None),
                                                ("json", "BM_Json", python[name][1], JSON_TARGET)):
            nt = native[(native_key, name)]
            ratio = py_time / nt
            verdict = "-" if target is None else f"{target:.0f}x {'met' if ratio >= target else 'NOT MET'}"
            ok &= target is None or ratio >= target
            print(f"{name:6} {size:5}  {op:9} {size / nt / 1e6:11.1f} {1 / nt:10.0f}  {size / py_time / 1e6:11.1f} "
                  f"{1 / py_time:10.0f}  {ratio:5.1f}x  {verdict}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
