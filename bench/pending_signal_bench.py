#!/usr/bin/env python3
"""What a signal that the program takes itself costs it: a program that blocks SIGUSR1 on every
thread of its own once the module is loaded (a critical section, or a signal it takes
synchronously) asks a simulated kit for answers one after the other (get_device_info, from the
request to its message-response callback), while a plain thread of its sleeps 1 ms in a loop and
notes its longest gap. Side by side in one run, each program in a process of its own, taking turns:

- nothing sent: the same program without the signal, the peer;
- taken late: a thread of the program sends SIGUSR1 to the process and takes it 15 ms later with
  sigtimedwait (unless a callback's thread took it meanwhile), every 20 ms;
- left pending: sent once, never taken;
- taken at once: sent every 2 ms, taken by a thread waiting in sigwait;
- paced, nothing sent / paced, taken late: the same two with the program resting 8 ms between
  answers, so that the module looks for pending signals only that often; the first is the second's
  peer;
- N threads, ...: nothing sent, left pending and taken late in a program that also has N threads
  (200, 1000) sleeping in a wait, the first the peer of the other two: what the module reads of the
  program's threads grows with them.

Prints, the median of --runs runs: answers per second and their ratio to the peer's (target: 1.0
within noise, for each row and in particular for taken late, back to back and paced, and with many
threads), answers that took 9 ms or more, and the sleeping thread's longest gap (the core's own
noise is that of the peer; with many threads, the target is a gap no longer than the peer's); and
the most times in a run that the signal reached its handler instead of the program's wait: only a
callback's thread lets it through then, whose mask is the program's as the module was loaded.

Needs the module installed (scripts/build-module):
    python3 bench/pending_signal_bench.py [--seconds 2] [--runs 5]
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

TARGET = 1.0
SLOW_ANSWER_S = 0.009

PROGRAM = r"""
import asyncio, json, os, signal, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo

where, mode, seconds, pace, threads = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[5]), int(sys.argv[6])
# Reached only through a callback's thread: its mask is the program's as the module was loaded.
signal.signal(signal.SIGUSR1, lambda *args: handled.append(1))
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
handled, answered, stop = [], [], threading.Event()


def sleeper(gaps):
    while not stop.is_set():
        t = time.perf_counter()
        time.sleep(0.001)
        gaps.append(time.perf_counter() - t)


def taken_late():
    while not stop.is_set():
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.015)
        signal.sigtimedwait([signal.SIGUSR1], 0)  # not there if a callback's thread took it
        time.sleep(0.005)


def taken_at_once():
    while True:
        signal.sigwait([signal.SIGUSR1])


def sent_often():
    while not stop.is_set():
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.002)


async def main():
    loop = asyncio.get_running_loop()
    got = asyncio.Event()

    def on_answer(device_id, text):
        answered.append(time.perf_counter())
        loop.call_soon_threadsafe(got.set)

    qz_device_sdk.set_msg_resp_callback(on_answer)
    kit = uvo.PyUvoDevice(where, 921600)
    await kit.start_data_stream(MessageParser("bench", MsgType.Uvo))
    await kit.get_device_info()
    await got.wait()
    for _ in range(threads):
        threading.Thread(target=threading.Event().wait, daemon=True).start()
    gaps, latencies = [], []
    threading.Thread(target=sleeper, args=(gaps,), daemon=True).start()
    if mode == "taken late":
        threading.Thread(target=taken_late, daemon=True).start()
    elif mode == "left pending":
        os.kill(os.getpid(), signal.SIGUSR1)
    elif mode == "taken at once":
        threading.Thread(target=taken_at_once, daemon=True).start()
        threading.Thread(target=sent_often, daemon=True).start()
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        got.clear()
        before, asked = len(answered), time.perf_counter()
        await kit.get_device_info()
        while len(answered) == before:
            await got.wait()
            got.clear()
        latencies.append(answered[before] - asked)
        if pace:
            await asyncio.sleep(pace)
    elapsed = time.perf_counter() - start
    stop.set()
    return {"answers_per_s": len(latencies) / elapsed, "slow": sum(x >= SLOW for x in latencies),
            "longest_gap_ms": 1000 * max(gaps), "handled": len(handled)}


SLOW = float(sys.argv[4])
print(json.dumps(asyncio.run(main())), flush=True)
os._exit(0)  # the signal threads block in their waits
"""

PACE_S = 0.008
MANY = (200, 1000)
# Each row: the program's signal mode, its rest between answers, its threads sleeping besides, and
# the row it is compared with.
ROWS = {
    "nothing sent": ("nothing sent", 0, 0, "nothing sent"),
    "taken late": ("taken late", 0, 0, "nothing sent"),
    "left pending": ("left pending", 0, 0, "nothing sent"),
    "taken at once": ("taken at once", 0, 0, "nothing sent"),
    "paced, nothing sent": ("nothing sent", PACE_S, 0, "paced, nothing sent"),
    "paced, taken late": ("taken late", PACE_S, 0, "paced, nothing sent"),
}
for n in MANY:
    for mode in ("nothing sent", "left pending", "taken late"):
        ROWS[f"{n} threads, {mode}"] = (mode, 0, n, f"{n} threads, nothing sent")


def run_one(kit, row, seconds):
    mode, pace, threads, _ = ROWS[row]
    done = subprocess.run([sys.executable, "-c", PROGRAM, kit, mode, str(seconds), str(SLOW_ANSWER_S), str(pace),
                           str(threads)],
                          capture_output=True, text=True, timeout=120 + 10 * seconds)
    if done.returncode != 0:
        raise RuntimeError(f"{row}: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0, help="seconds of answers per run")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    from tests.sim.fleet import Fleet

    got = {row: [] for row in ROWS}
    with Fleet(kits=1) as fleet:
        for _ in range(args.runs):
            for row in ROWS:
                got[row].append(run_one(fleet.kits[0], row, args.seconds))

    def median(row, key):
        return statistics.median(r[key] for r in got[row])

    print(f"answers one after the other (paced: {1000 * PACE_S:g} ms apart), {args.seconds:g} s a run, "
          f"median of {args.runs} runs")
    print(f"{'SIGUSR1':<30}{'answers/s':>11}{'ratio':>8}{'>= 9 ms':>9}{'longest gap':>13}{'handled':>9}")
    for row, (_, _, _, peer) in ROWS.items():
        rate = median(row, "answers_per_s")
        print(f"{row:<30}{rate:>11.0f}{rate / median(peer, 'answers_per_s'):>8.2f}{median(row, 'slow'):>9.0f}"
              f"{median(row, 'longest_gap_ms'):>10.1f} ms{max(r['handled'] for r in got[row]):>9}")
    many = [f"{n} threads, {mode}" for n in MANY for mode in ("left pending", "taken late")]
    for row in ["taken late", "paced, taken late"] + many:
        peer_row = ROWS[row][3]
        peer = median(peer_row, "answers_per_s")
        ratio = median(row, "answers_per_s") / peer
        each = ", ".join(f"{r['answers_per_s'] / peer:.2f}" for r in got[row])
        print(f"{row} against {peer_row}: {ratio:.2f} (target {TARGET:.1f} within noise; each run's: {each})")
        if row in many:
            print(f"  longest gap {median(row, 'longest_gap_ms'):.1f} ms against {median(peer_row, 'longest_gap_ms'):.1f} ms"
                  " (target: no longer)")


if __name__ == "__main__":
    main()
