"""The record of signals the program keeps blocked, as the program's threads come and go. A thread of
the module that ends while such a signal is pending runs the program's Python a last time (its
thread state's release): that clean-up must touch nothing the thread has already let go of. And the
read of the program's threads' masks, whose cost grows with them, never runs with the interpreter
lock held, nor more often than its own cost allows. Each program runs in an interpreter of its own,
its simulated kit in a process of its own."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from conftest import as_in_a_terminal  # noqa: E402
from tests.sim.fleet import Fleet  # noqa: E402

# How a thread of the program's treats SIGUSR1, which the program blocks once the module is loaded: "none"
# sends nothing; "left" sends it once and never takes it; "late" sends it, takes it 15 ms later with
# sigtimedwait, pauses 5 ms, and again.
SENDER = r"""
import os, signal, threading, time
import qz_device_sdk
signal.signal(signal.SIGUSR1, lambda *args: None)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
stop = threading.Event()


def taken_late():
    while not stop.is_set():
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.015)
        signal.sigtimedwait([signal.SIGUSR1], 0)
        time.sleep(0.005)


def send(mode):
    if mode == "left":
        os.kill(os.getpid(), signal.SIGUSR1)
    elif mode == "late":
        threading.Thread(target=taken_late, daemon=True).start()
"""

# Kit answers five at a time, whose callbacks take 30 ms each: the lane moves to a caller thread,
# which ends once it has had no work for a while; three such cycles.
ENDING_PROGRAM = SENDER + r"""
import asyncio, sys, json
from qz_device_sdk import MessageParser, MsgType, _testing, set_msg_resp_callback, uvo

where, mode = sys.argv[1], sys.argv[2]
ran_on = []


def on_answer(device_id, text):
    time.sleep(0.03)
    ran_on.append(_testing.caller_threads())  # this one among them, if it runs on one


async def main():
    set_msg_resp_callback(on_answer)
    kit = uvo.PyUvoDevice(where, 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    send(mode)
    callers_each = []
    for _ in range(3):
        seen = len(ran_on)
        await asyncio.gather(*(kit.get_device_info() for _ in range(5)))
        while len(ran_on) < seen + 5:
            await asyncio.sleep(0.01)
        callers_each.append(max(ran_on[seen:]))
        while _testing.caller_threads():  # it has ended
            await asyncio.sleep(0.05)
    return callers_each


print(json.dumps({"caller threads each cycle": asyncio.run(main())}), flush=True)
stop.set()
os._exit(0)
"""


@pytest.mark.parametrize("mode", ["none", "left", "late"], ids=["nothing-sent", "left-pending", "taken-late"])
def test_a_caller_thread_ends_while_a_recorded_signal_is_pending(mode):
    """Before, the thread's last clean-up read the program's threads' masks into storage the thread
    had already destroyed: the process aborted in the first cycle."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", ENDING_PROGRAM, fleet.kits[0], mode], capture_output=True,
                              text=True, timeout=120, preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    # A caller thread ran callbacks in each cycle, and ended.
    callers = got["caller threads each cycle"]
    assert len(callers) == 3 and min(callers) >= 1, got


# A thousand threads of the program's sleep while the kit answers one after the other.
MANY_THREADS_PROGRAM = SENDER + r"""
import asyncio, sys, json
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, _testing, uvo

where, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
for _ in range(1000):
    threading.Thread(target=threading.Event().wait, daemon=True).start()


async def main():
    loop = asyncio.get_running_loop()
    answered = asyncio.Event()
    qz_device_sdk.set_msg_resp_callback(lambda device_id, text: loop.call_soon_threadsafe(answered.set))
    kit = uvo.PyUvoDevice(where, 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    send(mode)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        answered.clear()
        await kit.get_device_info()
        await answered.wait()


asyncio.run(main())
stop.set()
print(json.dumps({"reads": _testing.mask_reads(), "waits": _testing.signal_waits()}), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("mode", ["left", "late"], ids=["left-pending", "taken-late"])
def test_the_program_threads_masks_are_read_with_the_lock_let_go_of(mode):
    """Before, a thread of the module read every thread's mask with the interpreter lock held,
    whenever a recorded signal was pending and 10 ms had passed: with a thousand threads, each read
    took about 5 ms, and they came almost back to back."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", MANY_THREADS_PROGRAM, fleet.kits[0], mode, "2"],
                              capture_output=True, text=True, timeout=120, preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.splitlines()[-1])
    reads = [dict(zip(("after_wait", "lock_held", "began", "ended"), row)) for row in got["reads"]]
    assert [r for r in reads if r["lock_held"]] == []
    # One read at the end of a wait a signal was taken in, at most; those of the recorded signal
    # found pending each come a hundred times the last one's cost after it, at the least.
    assert sum(r["after_wait"] for r in reads) <= got["waits"], got
    rechecks = [r for r in reads if not r["after_wait"]]
    assert rechecks, got
    for last, read in zip(rechecks, rechecks[1:]):
        assert read["began"] - last["ended"] >= 100 * (last["ended"] - last["began"]), (last, read)
