#!/usr/bin/env python3
"""The kit's samples from bytes on a pty to rows in Python: the module (PyUvoDevice, its message
stream, get_afe_buffer) beside a competent Python path over the same bytes (blocking reads, frames
found with bytes.find and struct, crcmod's C CRC-16, the protobuf runtime's upb decoder, the AFE
counts scaled with numpy a read at a time, into the same rows as get_afe_buffer's). A writer
process feeds the pty; each reader runs in a process of its own, so its CPU time is its own. Both
readers count their rows the same way and let them go after each read.

Two measurements, each the median of --runs runs, the sides taking turns:
- throughput: the stream written as fast as the pty takes it; AFE samples per second until every
  AFE packet has been read as rows, CPU per sample (user + system), read calls and context
  switches per packet (target: >= 10x the Python path);
- the kit's highest rate (8 AFE channels at 2000 Hz, IMU 400 Hz, flex 200 Hz, magnetometer 100 Hz,
  written in bursts every 5 ms) for --seconds, the application reading every buffer each 100 ms:
  CPU per second of stream, split into the module's threads, the reads and the application's own
  asyncio loop (target: < 1 % of one core).

Beside them, the floor both paths share: a reader that only reads the same bytes off the pty (the
kernel's tty read, and one wake-up per burst at the kit's rate), and the same rows made and freed
by numpy's tolist (one float object per sample, the rows' format).

Needs the module installed (scripts/build-module), protoc, numpy, crcmod and protobuf:
    python3 -m pip install numpy crcmod protobuf
    python3 bench/kit_stream_bench.py [--packets 40000] [--seconds 10] [--runs 3]
KIT_BENCH_WRAP="strace -f -c -o /tmp/s.txt" (or valgrind --tool=callgrind ...) runs each reader
under that command.
"""

import argparse
import json
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

THROUGHPUT_RATIO = 10.0
CPU_PERCENT = 1.0
AFE_VOLTS_PER_COUNT = 2.42 / 8388607 / 6
BURST_SECONDS = 0.005


# -- what a reader measures of itself --------------------------------------------------------------

def process_stats():
    """CPU (user, system), context switches and read calls of this process so far."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    with open("/proc/self/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    return {"user": ru.ru_utime, "sys": ru.ru_stime, "switches": ru.ru_nvcsw + ru.ru_nivcsw, "reads": int(io["syscr"])}


def thread_stats():
    """Per thread of this process: seconds on a CPU (scheduler's count, in ns) and context switches."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                on_cpu = int(f.read().split()[0]) / 1e9
            with open(f"/proc/self/task/{tid}/status") as f:
                switches = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except OSError:
            continue
        out[int(tid)] = (on_cpu, switches)
    return out


class Meter:
    """The process's (and its threads') counts from start() to stop(), with the wall time."""

    def start(self):
        self.t0, self.p0, self.th0 = time.monotonic(), process_stats(), thread_stats()

    def stop(self, **extra):
        seconds = time.monotonic() - self.t0
        p1, th1 = process_stats(), thread_stats()
        out = {k: p1[k] - self.p0[k] for k in p1}
        out["seconds"] = seconds
        out["cpu"] = out["user"] + out["sys"]
        main = threading.get_native_id()
        others = [(cpu - self.th0.get(t, (0, 0))[0], sw - self.th0.get(t, (0, 0))[1])
                  for t, (cpu, sw) in th1.items() if t != main]
        out["threads_cpu"] = sum(c for c, _ in others)
        out["threads_switches"] = sum(s for _, s in others)
        out["main_cpu"] = th1[main][0] - self.th0[main][0]
        out.update(extra)
        return out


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
        time.sleep(BURST_SECONDS)


# -- the readers --------------------------------------------------------------------------------------

def native_reader(port, afe_packets, realtime):
    import asyncio
    import qz_device_sdk  # noqa: F401  loaded before the clock starts
    from qz_device_sdk import MessageParser, MsgType, uvo

    async def run():
        uvo.uvo_set_afe_buffer_cfg(10**7)
        device = uvo.PyUvoDevice(port, 921600)
        await device.start_data_stream(MessageParser("bench", MsgType.Uvo))
        meter = Meter()
        print("ready", flush=True)
        meter.start()
        rows = samples = 0
        in_reads = 0  # CPU seconds of this thread spent in the buffer readers
        while rows < afe_packets:
            await asyncio.sleep(0.1 if realtime else 0.002)
            t = time.thread_time()
            got = uvo.get_afe_buffer(10**7, True)
            if realtime:
                for read in (uvo.get_imu_buffer, uvo.get_flex_buffer, uvo.get_mag_buffer):
                    read(10**7, True)
            in_reads += time.thread_time() - t
            rows += len(got)
            samples += sum(len(r) - 2 for r in got)
        return meter.stop(rows=rows, samples=samples, in_reads=in_reads)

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
    meter = Meter()
    print("ready", flush=True)
    meter.start()
    buf = bytearray()
    rows = samples = 0
    held = {"imu": [], "mag": [], "flex": []}  # what an application would keep of the other kinds
    while rows < afe_packets:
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
            got, at = [], 0
            for a in batch:
                n = sum(len(c) for c in a.channel_adc_value) // 3
                got.append([float(a.seq_num), float(a.lead_off_bits)] + uv[at : at + n].tolist())
                at += n
            rows += len(got)
            samples += sum(len(r) - 2 for r in got)
        if realtime:
            for kept in held.values():
                kept.clear()
    return meter.stop(rows=rows, samples=samples)


def pty_reader(port, total_bytes):
    """The bytes alone: blocking reads until all have arrived."""
    fd = os.open(port, os.O_RDONLY | os.O_NOCTTY)
    tty.setraw(fd)
    meter = Meter()
    print("ready", flush=True)
    meter.start()
    got = 0
    while got < total_bytes:
        got += len(os.read(fd, 65536))
    return meter.stop(bytes=got)


def rows_floor(afe_packets, samples_per_packet, per_read):
    """CPU seconds to make and free the same rows with numpy's tolist, per_read rows at a time."""
    import numpy as np

    a = np.random.default_rng(1).uniform(-400000.0, 400000.0, (per_read, 2 + samples_per_packet))
    t = time.process_time()
    for _ in range(afe_packets // per_read):
        got = a.tolist()
        del got
    return (time.process_time() - t) * afe_packets / (afe_packets // per_read * per_read)


# -- the runs --------------------------------------------------------------------------------------------

def run_side(side, stream, count, realtime, seconds, descriptors):
    master, slave = os.openpty()
    tty.setraw(master)
    port = os.ttyname(slave)
    me = [sys.executable, __file__]
    write = subprocess.Popen(me + ["--role", "writer", "--stream", stream, "--fd", str(master),
                                   "--seconds", str(seconds)] + (["--realtime"] if realtime else []),
                             stdin=subprocess.PIPE, pass_fds=[master], text=True)
    wrap = os.environ.get("KIT_BENCH_WRAP", "").split()
    read = subprocess.Popen(wrap + me + ["--role", side, "--port", port, "--count", str(count),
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


def medians(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--role", default="bench", choices=["bench", "writer", "native", "python", "pty"])
    ap.add_argument("--packets", type=int, default=40000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--realtime", action="store_true")
    ap.add_argument("--stream")
    ap.add_argument("--fd", type=int)
    ap.add_argument("--port")
    ap.add_argument("--count", type=int)
    ap.add_argument("--descriptors")
    args = ap.parse_args()
    if args.role == "writer":
        writer(args.fd, args.stream, args.realtime, args.seconds)
        return 0
    if args.role != "bench":
        readers = {"native": lambda: native_reader(args.port, args.count, args.realtime),
                   "python": lambda: python_reader(args.port, args.count, args.realtime, args.descriptors),
                   "pty": lambda: pty_reader(args.port, args.count)}
        print(json.dumps(readers[args.role]()))
        return 0

    from tests.sim.kit import KINDS, PACKETS_PER_S

    per_packet = KINDS["afe"].channels * KINDS["afe"].per_packet
    print(f"load average {loadavg()} on {os.cpu_count()} cores; medians of {args.runs} runs, the sides taking turns")
    with tempfile.TemporaryDirectory() as tmp:
        descriptors = os.path.join(tmp, "uvo.desc")
        subprocess.run(["protoc", "-I", str(ROOT / "src/proto/schema"), "-I", "/usr/include", "--include_imports",
                        f"--descriptor_set_out={descriptors}", "uvo_proto.proto"], check=True)
        fast = os.path.join(tmp, "fast.bin")
        afe_packets, afe_samples = make_stream(args.packets, fast)
        live = os.path.join(tmp, "live.bin")
        live_packets = int(args.seconds * PACKETS_PER_S)
        live_afe, _ = make_stream(live_packets, live)
        # The stream files hold a 12-byte header before each frame.
        size, live_size = os.path.getsize(fast) - 12 * args.packets, os.path.getsize(live) - 12 * live_packets

        print(f"\nthroughput: {args.packets} kit packets ({afe_packets} AFE, {afe_samples} samples, "
              f"{size / 1e6:.1f} MB) written to a pty as fast as it takes them")
        counts = {"native": afe_packets, "python": afe_packets, "pty": size}
        runs = {side: [] for side in counts}
        for _ in range(args.runs):
            for side, count in counts.items():
                r = run_side(side, fast, count, False, 0, descriptors)
                if side != "pty":
                    assert r["rows"] == afe_packets and r["samples"] == afe_samples, (side, r)
                runs[side].append(r)
        fast_runs = {side: medians(rs) for side, rs in runs.items()}
        rows_cpu = statistics.median(rows_floor(afe_packets, per_packet, 150) for _ in range(args.runs))
        print(f"  {'':8} {'M samples/s':>11} {'MB/s':>6} {'ns/sample':>10} {'(user + sys)':>14} {'reads/packet':>13} "
              f"{'switches/packet':>16}")
        for side, r in fast_runs.items():
            print(f"  {side:8} {afe_samples / r['seconds'] / 1e6:11.2f} {size / r['seconds'] / 1e6:6.1f} "
                  f"{1e9 * r['cpu'] / afe_samples:10.0f}   ({1e9 * r['user'] / afe_samples:3.0f} + "
                  f"{1e9 * r['sys'] / afe_samples:3.0f}) {r['reads'] / args.packets:13.3f} "
                  f"{r['switches'] / args.packets:16.3f}")
        print(f"  {'rows':8} {'':11} {'':6} {1e9 * rows_cpu / afe_samples:10.0f}   (the same rows made and freed by "
              f"numpy's tolist)")
        native, python = fast_runs["native"], fast_runs["python"]
        ratio = python["seconds"] / native["seconds"]
        cpu_ratio = python["cpu"] / native["cpu"]
        ok = ratio >= THROUGHPUT_RATIO
        print(f"  ratio {ratio:.1f}x in samples per second ({cpu_ratio:.1f}x in CPU per sample)  "
              f"target >= {THROUGHPUT_RATIO:.0f}x the Python path: {'met' if ok else 'NOT MET'}")
        floor = fast_runs["pty"]["cpu"] + rows_cpu
        print(f"  floor both paths pay (pty read + rows): {1e9 * floor / afe_samples:.0f} ns per sample, so at most "
              f"{python['cpu'] / floor:.1f}x in CPU; the pty alone passes "
              f"{size / fast_runs['pty']['seconds'] / 1e6:.0f} MB/s, so at most "
              f"{python['seconds'] / fast_runs['pty']['seconds']:.1f}x in samples per second")

        print(f"\nthe kit's highest rate ({PACKETS_PER_S:.0f} packets/s in bursts every {1000 * BURST_SECONDS:.0f} ms) "
              f"for {args.seconds:.0f} s, buffers read every 100 ms")
        counts = {"native": live_afe, "python": live_afe, "pty": live_size}
        runs = {side: [] for side in counts}
        for _ in range(args.runs):
            for side, count in counts.items():
                r = run_side(side, live, count, True, args.seconds, descriptors)
                if side != "pty":
                    assert r["rows"] == live_afe, (side, r)
                runs[side].append(r)
        live_runs = {side: medians(rs) for side, rs in runs.items()}
        pct = {side: 100 * r["cpu"] / r["seconds"] for side, r in live_runs.items()}
        n = live_runs["native"]
        wakes = n["threads_switches"] / n["seconds"]
        pty_wakes = live_runs["pty"]["switches"] / live_runs["pty"]["seconds"]
        print(f"  native  {pct['native']:6.3f} % of one core: the module's threads "
              f"{100 * n['threads_cpu'] / n['seconds']:.3f} % ({wakes:.0f} wake-ups/s, "
              f"{1e6 * n['threads_cpu'] / max(1, n['threads_switches']):.0f} us each), "
              f"the buffer reads {100 * n['in_reads'] / n['seconds']:.3f} %, the application's asyncio loop "
              f"{100 * (n['main_cpu'] - n['in_reads']) / n['seconds']:.3f} %")
        print(f"  python  {pct['python']:6.3f} % of one core")
        p = live_runs["pty"]
        print(f"  pty     {pct['pty']:6.3f} % of one core reading the bytes alone ({pty_wakes:.0f} wake-ups/s, "
              f"{1e6 * p['cpu'] / max(1, p['switches']):.0f} us each)")
        met = pct["native"] < CPU_PERCENT
        print(f"  target < {CPU_PERCENT:.0f} % of one core: {'met' if met else 'NOT MET'}")
        print(f"\nload average {loadavg()}")
        return 0 if ok and met else 1


if __name__ == "__main__":
    sys.exit(main())
