#!/usr/bin/env python3
"""The kit's samples from bytes on a pty to rows in Python: the module (PyUvoDevice, its message
stream, get_afe_buffer) beside a competent Python path over the same bytes (blocking reads, frames
found with bytes.find and struct, crcmod's C CRC-16, the protobuf runtime's upb decoder, the AFE
counts scaled with numpy a read at a time, into the same rows as get_afe_buffer's). A writer process feeds the pty; each reader runs in a
process of its own, so its CPU time is its own.

Two measurements:
- throughput: the stream written as fast as the pty takes it; AFE samples per second until every
  AFE packet has been read as rows (target: >= 10x the Python path);
- the kit's highest rate (8 AFE channels at 2000 Hz, IMU 400 Hz, flex 200 Hz, magnetometer 100 Hz)
  for --seconds, the application reading every buffer each 100 ms: CPU per second of stream
  (target: < 1 % of one core).

Needs the module installed (scripts/build-module), protoc, numpy, crcmod and protobuf:
    python3 -m pip install numpy crcmod protobuf
    python3 bench/kit_stream_bench.py [--packets 40000] [--seconds 10]
"""

import argparse
import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

THROUGHPUT_RATIO = 10.0
CPU_PERCENT = 1.0
AFE_VOLTS_PER_COUNT = 2.42 / 8388607 / 6


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


# -- the stream ------------------------------------------------------------------------------------

def make_stream(packets, path):
    """`packets` frames of the kit at its highest rates, in rate order, with the time (s) each is
    due at that rate; returns the number of AFE packets and samples."""
    from tests.sim.kit import KINDS, round_robin

    schedule = round_robin(KINDS)
    seq = {k: 0 for k in KINDS}
    rate = sum(k.packets_per_s for k in KINDS.values())
    with open(path, "wb") as f:
        for i in range(packets):
            kind = next(schedule)
            seq[kind] += 1
            frame = KINDS[kind].frame(seq[kind])
            f.write(struct.pack("<dI", i / rate, len(frame)) + frame)
    afe = KINDS["afe"]
    return seq["afe"], seq["afe"] * afe.channels * afe.per_packet


def read_stream(path):
    data = open(path, "rb").read()
    out, at = [], 0
    while at < len(data):
        due, n = struct.unpack_from("<dI", data, at)
        out.append((due, data[at + 12 : at + 12 + n]))
        at += 12 + n
    return out


def writer(master, path, realtime, seconds):
    """Waits for a line on stdin, then writes the stream: as fast as the pty takes it, or each batch
    of 5 ms at its due time."""
    frames = read_stream(path)
    sys.stdin.readline()
    os.set_blocking(master, True)
    start = time.monotonic()
    if not realtime:
        blob = b"".join(f for _, f in frames)
        for at in range(0, len(blob), 65536):
            os.write(master, blob[at : at + 65536])
        return
    i = 0
    while i < len(frames):
        now = time.monotonic() - start
        batch = bytearray()
        while i < len(frames) and frames[i][0] <= now:
            batch += frames[i][1]
            i += 1
        if batch:
            os.write(master, batch)
        time.sleep(0.005)


# -- the readers --------------------------------------------------------------------------------------

def native_reader(port, afe_packets, realtime):
    import asyncio
    import qz_device_sdk
    from qz_device_sdk import MessageParser, MsgType, uvo

    async def run():
        uvo.uvo_set_afe_buffer_cfg(10**7)
        device = uvo.PyUvoDevice(port, 921600)
        await device.start_data_stream(MessageParser("bench", MsgType.Uvo))
        print("ready", flush=True)
        cpu0, t0 = cpu_seconds(), time.monotonic()
        rows = samples = 0
        while rows < afe_packets:
            await asyncio.sleep(0.1 if realtime else 0.002)
            got = uvo.get_afe_buffer(10**7, True)
            rows += len(got)
            samples += sum(len(r) - 2 for r in got)
            if realtime:
                for read in (uvo.get_imu_buffer, uvo.get_flex_buffer, uvo.get_mag_buffer):
                    read(10**7, True)
        return {"seconds": time.monotonic() - t0, "cpu": cpu_seconds() - cpu0, "rows": rows, "samples": samples}

    qz_device_sdk  # imported for its side: the module is loaded before the clock starts
    return asyncio.run(run())


def python_reader(port, afe_packets, realtime, descriptors):
    import numpy as np
    from crcmod import _crcfunext  # noqa: F401  the C extension, not the pure-Python fallback
    from crcmod.predefined import mkPredefinedCrcFun
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
    from google.protobuf.internal import api_implementation

    assert api_implementation.Type() == "upb", api_implementation.Type()
    files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptors, "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    sensor_app = message_factory.GetMessageClass(pool.FindMessageTypeByName("qz.uvo_proto.SensorApp"))
    crc16 = mkPredefinedCrcFun("modbus")
    prefix = b"ZUVK\x02\x0c"
    unpack_len, unpack_crc = struct.Struct("<H").unpack_from, struct.Struct("<H").unpack_from

    fd = os.open(port, os.O_RDONLY | os.O_NOCTTY)
    tty.setraw(fd)
    print("ready", flush=True)
    cpu0, t0 = cpu_seconds(), time.monotonic()
    buf = bytearray()
    rows, samples = [], 0
    held = {"imu": [], "mag": [], "flex": []}  # what an application would keep of the other kinds
    while len(rows) < afe_packets:
        chunk = os.read(fd, 65536)
        buf += chunk
        at, batch = 0, []
        while True:
            start = buf.find(prefix, at)
            if start < 0 or len(buf) - start < 13:
                at = start if start >= 0 else max(at, len(buf) - len(prefix) + 1)
                break
            (n,) = unpack_len(buf, start + 6)
            end = start + 13 + n
            if end > len(buf):
                at = start
                break
            if crc16(memoryview(buf)[start : end - 2]) != unpack_crc(buf, end - 2)[0]:
                at = start + 1
                continue
            if buf[start + 8] == 3 and buf[start + 9] == 1:
                m = sensor_app.FromString(bytes(buf[start + 11 : end - 2]))
                if m.HasField("afe_data"):
                    batch.append(m.afe_data)
                elif m.HasField("imu_data"):
                    held["imu"].append(m.imu_data)
                elif m.HasField("mag_data"):
                    held["mag"].append(m.mag_data)
                elif m.HasField("flex_data"):
                    held["flex"].append(m.flex_data)
            at = end
        del buf[:at]
        if batch:
            # One numpy pass over the batch: 24-bit big-endian counts to microvolts.
            raw = np.frombuffer(b"".join(b"".join(a.channel_adc_value) for a in batch), dtype=np.uint8)
            b = raw.reshape(-1, 3).astype(np.int32)
            counts = (b[:, 0] << 16) | (b[:, 1] << 8) | b[:, 2]
            counts -= (counts & 0x800000) << 1
            uv = (counts * AFE_VOLTS_PER_COUNT) * 1000000.0
            # The same rows as get_afe_buffer's: seq_num, lead-off bits, the samples, as floats.
            at = 0
            for a in batch:
                n = sum(len(c) for c in a.channel_adc_value) // 3
                rows.append([float(a.seq_num), float(a.lead_off_bits)] + uv[at : at + n].tolist())
                at += n
                samples += n
        if realtime:
            for kept in held.values():
                kept.clear()
    return {"seconds": time.monotonic() - t0, "cpu": cpu_seconds() - cpu0, "rows": len(rows), "samples": samples}


# -- the runs --------------------------------------------------------------------------------------------

def run_side(side, stream, afe_packets, realtime, seconds, descriptors):
    master, slave = os.openpty()
    tty.setraw(master)
    port = os.ttyname(slave)
    me = [sys.executable, __file__]
    write = subprocess.Popen(me + ["--role", "writer", "--stream", stream, "--fd", str(master),
                                   "--seconds", str(seconds)] + (["--realtime"] if realtime else []),
                             stdin=subprocess.PIPE, pass_fds=[master], text=True)
    read = subprocess.Popen(me + ["--role", side, "--port", port, "--afe", str(afe_packets),
                                  "--descriptors", descriptors] + (["--realtime"] if realtime else []),
                            stdout=subprocess.PIPE, text=True)
    assert read.stdout.readline().strip() == "ready"
    write.stdin.write("go\n")
    write.stdin.flush()
    out = json.loads(read.stdout.read())
    read.wait()
    write.wait()
    os.close(master)
    os.close(slave)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--role", default="bench", choices=["bench", "writer", "native", "python"])
    ap.add_argument("--packets", type=int, default=40000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--realtime", action="store_true")
    ap.add_argument("--stream")
    ap.add_argument("--fd", type=int)
    ap.add_argument("--port")
    ap.add_argument("--afe", type=int)
    ap.add_argument("--descriptors")
    args = ap.parse_args()
    if args.role == "writer":
        writer(args.fd, args.stream, args.realtime, args.seconds)
        return 0
    if args.role == "native":
        print(json.dumps(native_reader(args.port, args.afe, args.realtime)))
        return 0
    if args.role == "python":
        print(json.dumps(python_reader(args.port, args.afe, args.realtime, args.descriptors)))
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        descriptors = os.path.join(tmp, "uvo.desc")
        subprocess.run(["protoc", "-I", str(ROOT / "src/proto/schema"), "-I", "/usr/include", "--include_imports",
                        f"--descriptor_set_out={descriptors}", "uvo_proto.proto"], check=True)
        fast = os.path.join(tmp, "fast.bin")
        afe_packets, afe_samples = make_stream(args.packets, fast)
        live = os.path.join(tmp, "live.bin")
        from tests.sim.kit import PACKETS_PER_S
        live_afe, _ = make_stream(int(args.seconds * PACKETS_PER_S), live)
        size = os.path.getsize(fast)

        print(f"throughput: {args.packets} kit packets ({afe_packets} AFE, {afe_samples} samples) written to a "
              f"pty as fast as it takes them")
        fast_runs = {side: run_side(side, fast, afe_packets, False, 0, descriptors) for side in ("native", "python")}
        for side, r in fast_runs.items():
            assert r["rows"] == afe_packets and r["samples"] == afe_samples, (side, r)
            print(f"  {side:7} {r['samples'] / r['seconds'] / 1e6:6.2f} M samples/s  {r['seconds']:5.2f} s  "
                  f"{size / r['seconds'] / 1e6:5.1f} MB/s   cpu {r['cpu']:5.2f} s = "
                  f"{1e9 * r['cpu'] / r['samples']:4.0f} ns per sample")
        ratio = fast_runs["python"]["seconds"] / fast_runs["native"]["seconds"]
        cpu_ratio = fast_runs["python"]["cpu"] / fast_runs["native"]["cpu"]
        ok = ratio >= THROUGHPUT_RATIO
        print(f"  ratio {ratio:.1f}x in samples per second ({cpu_ratio:.1f}x in CPU per sample)  "
              f"target >= {THROUGHPUT_RATIO:.0f}x the Python path: {'met' if ok else 'NOT MET'}")

        print(f"\nthe kit's highest rate ({PACKETS_PER_S:.0f} packets/s) for {args.seconds:.0f} s, buffers read every "
              f"100 ms")
        live_runs = {side: run_side(side, live, live_afe, True, args.seconds, descriptors)
                     for side in ("native", "python")}
        for side, r in live_runs.items():
            assert r["rows"] == live_afe, (side, r)
            print(f"  {side:7} cpu {100 * r['cpu'] / r['seconds']:6.3f} % of one core over {r['seconds']:.1f} s")
        native_cpu = 100 * live_runs["native"]["cpu"] / live_runs["native"]["seconds"]
        met = native_cpu < CPU_PERCENT
        print(f"  target < {CPU_PERCENT:.0f} % of one core: {'met' if met else 'NOT MET'}")
        return 0 if ok and met else 1


if __name__ == "__main__":
    sys.exit(main())
