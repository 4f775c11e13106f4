"""Signals and the module's threads. The module's own code keeps the asynchronous signals blocked,
so that a signal sent to the process (Ctrl-C) goes to the program's main thread; the program's
Python that a thread of the module runs (every kind of callback, a logging handler, the release of
what a callback returned) runs with the program's signal mask, so that what it starts (a process,
a thread) is as it would be anywhere else in the program. Each program runs in an interpreter of
its own, its simulated devices in a process of their own."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from conftest import as_in_a_terminal  # noqa: E402
from tests.sim.ble import BluezProcess, tlvo_device  # noqa: E402
from tests.sim.fleet import Fleet  # noqa: E402

BLE_DEVICE = tlvo_device()

# Each probe, on its first call, reads its thread's blocked set, that of a thread it starts, and
# whether a signal it raises is taken at once (not left pending on its thread); it starts two
# processes, which the main thread then ends with SIGTERM and SIGINT.
MASKS_PROGRAM = r"""
import asyncio, json, logging, signal, subprocess, sys, threading
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, ble, uvo, vorak

kind, where, image = sys.argv[1:]
main_thread = threading.get_ident()
signal.signal(signal.SIGUSR1, lambda *args: None)
seen = {}


def mask():
    return sorted(signal.pthread_sigmask(signal.SIG_BLOCK, []))


def look(name):
    if name in seen or threading.get_ident() == main_thread:
        return
    found = {"mask": mask()}
    started = threading.Thread(target=lambda: found.__setitem__("thread", mask()))
    started.start()
    started.join()
    signal.raise_signal(signal.SIGUSR1)
    found["pending"] = signal.SIGUSR1 in signal.sigpending()
    found["procs"] = [subprocess.Popen(["sleep", "60"]) for _ in range(2)]
    seen[name] = found


def probe(name):
    return lambda *args: look(name)


class Released:
    def __del__(self):
        look("release of a callback's result")


class Handler(logging.Handler):
    def emit(self, record):
        look("logging handler")


logging.getLogger().setLevel(logging.DEBUG)
logging.getLogger().addHandler(Handler())


def on_kit_message(device_id, text):
    look("message-response callback")
    return Released()


async def start():
    if kind == "kit":
        qz_device_sdk.set_msg_resp_callback(on_kit_message)
        kit = uvo.PyUvoDevice(where, 921600)
        await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
        await kit.get_device_info()
        return ["message-response callback", "release of a callback's result", "logging handler"]
    if kind == "ble":
        loop, found = asyncio.get_running_loop(), asyncio.Event()
        ble.set_scan_result_callback(lambda device_id, result: device_id == where and loop.call_soon_threadsafe(found.set))
        ble.set_received_data_callback(probe("data callback"))
        ble.set_connection_state_callback(probe("connection-state callback"))
        await ble.init_adapter()
        await ble.start_scan()
        await found.wait()
        await ble.stop_scan()
        await ble.connect(where)
        return ["data callback", "connection-state callback"]
    vorak.init_config(vorak.VorakFirmwareType.V2Standard)
    client = vorak.PyModbusClient(where, 1200, 1)
    await client.start_dfu(1, image, 0, probe("update state callback"), probe("update progress callback"))
    return ["update state callback", "update progress callback"]


async def main():
    names = await start()
    while not all(name in seen for name in names):
        await asyncio.sleep(0.01)


asyncio.run(main())
for found in seen.values():
    ended, interrupted = found.pop("procs")
    ended.terminate()
    interrupted.send_signal(signal.SIGINT)
    found["ends"] = []
    for proc in (ended, interrupted):
        try:
            found["ends"].append(proc.wait(20))
        except subprocess.TimeoutExpired:
            found["ends"].append("still running")
            proc.kill()
print(json.dumps({"main": mask(), "seen": seen}))
"""


@pytest.mark.parametrize("kind", ["kit", "ble", "dfu"])
def test_callbacks_run_with_the_program_signal_mask(kind, tmp_path):
    """Before, the module's blocked set came with them: a process started there outlived SIGTERM
    and SIGINT, and a signal the callback raised stayed pending on its thread for ever."""
    image = tmp_path / "fw.bin"
    image.write_bytes(os.urandom(1000))
    with Fleet(hands=1, kits=1, model="v2") as fleet, BluezProcess(notify_hz=20) as bluez:
        where = {"kit": fleet.kits[0], "ble": BLE_DEVICE.id, "dfu": fleet.hands[0]}[kind]
        done = subprocess.run([sys.executable, "-c", MASKS_PROGRAM, kind, where, str(image)], capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bluez.address),
                              preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["seen"], got
    for name, found in got["seen"].items():
        assert found == {"mask": got["main"], "thread": got["main"], "pending": False,
                         "ends": [-signal.SIGTERM, -signal.SIGINT]}, name


MODULE_THREADS_PROGRAM = r"""
import asyncio, json, os, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo

answers = []
qz_device_sdk.set_msg_resp_callback(lambda device_id, text: answers.append(text))


async def main():
    kit = uvo.PyUvoDevice(sys.argv[1], 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    await kit.get_device_info()
    while not answers:
        await asyncio.sleep(0.01)


asyncio.run(main())
python_threads = {t.native_id for t in threading.enumerate()}
blocked = {}
for tid in os.listdir("/proc/self/task"):
    if int(tid) not in python_threads:
        status = open(f"/proc/self/task/{tid}/status").read()
        blocked[tid] = int(status.split("SigBlk:")[1].split()[0], 16)
print(json.dumps(blocked), flush=True)
if sys.argv[2] == "interrupt":
    async def stream():  # threads start and end, answers come, while the main thread waits
        kit = uvo.PyUvoDevice(sys.argv[1], 921600)
        await kit.start_data_stream(MessageParser("again", MsgType.Uvo))
        while True:
            await kit.get_device_info()
            await asyncio.sleep(0.001)

    threading.Thread(target=lambda: asyncio.run(stream()), daemon=True).start()
    print("waiting", flush=True)
    time.sleep(120)
"""


def test_the_module_threads_leave_signals_to_the_program():
    """Outside the program's Python, every thread the module starts keeps the asynchronous signals
    blocked, a callback's thread included, and those of a fault open: a Ctrl-C goes to the program's
    main thread and ends its wait, while the module starts threads and streams."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", MODULE_THREADS_PROGRAM, fleet.kits[0], "look"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        blocked = json.loads(done.stdout.splitlines()[-1])
        assert len(blocked) >= 3  # the workers and a caller thread
        for tid, mask in blocked.items():
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
                assert mask & (1 << (sig - 1)), (tid, hex(mask), sig)
            assert not mask & (1 << (signal.SIGSEGV - 1)), (tid, hex(mask))

        proc = subprocess.Popen([sys.executable, "-c", MODULE_THREADS_PROGRAM, fleet.kits[0], "interrupt"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=as_in_a_terminal)
        try:
            for line in proc.stdout:
                if line.strip() == "waiting":
                    break
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
    assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err


# The main thread blocks SIGINT and sends it to its own process, where it stays pending until the
# main thread unblocks it, while the kit's answers run callbacks on the module's threads.
PENDING_PROGRAM = r"""
import asyncio, json, os, signal, sys
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo

answers, handled, stage = [], [], "blocked"
qz_device_sdk.set_msg_resp_callback(lambda device_id, text: answers.append(text))
signal.signal(signal.SIGINT, lambda *args: handled.append(stage))


async def main():
    kit = uvo.PyUvoDevice(sys.argv[1], 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    while len(answers) < 20:
        await kit.get_device_info()


signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
os.kill(os.getpid(), signal.SIGINT)
asyncio.run(main())
pending = signal.SIGINT in signal.sigpending()
stage = "unblocked"
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
print(json.dumps({"pending": pending, "handled": handled}))
"""


def test_a_callback_leaves_a_pending_signal_to_the_program():
    """A signal sent to the process while every thread of the program blocks it waits for one of
    them. Before, a thread of the module took it as it switched to the program's mask to run a
    callback: a Ctrl-C sent while the main thread had not yet taken it was lost to its wait."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", PENDING_PROGRAM, fleet.kits[0]], capture_output=True,
                              text=True, timeout=60, preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"pending": True, "handled": ["unblocked"]}


# A kit's message-response callback starts two `multiprocessing` children (forked there); each makes
# a call of the module that logs a record, reports its blocked set and waits, until the main thread
# ends one with SIGTERM and the other with SIGINT. Not asyncio.run: its SIGINT handler, inherited by
# a forked child, would keep Ctrl-C from the child whatever its mask.
FORKED_FROM_A_CALLBACK_PROGRAM = r"""
import asyncio, json, logging, multiprocessing, os, signal, sys, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo, vorak

logging.getLogger().setLevel(logging.DEBUG)
logging.getLogger().addHandler(logging.NullHandler())
fork = multiprocessing.get_context("fork")
children = []


def child(conn):
    vorak.init_config(vorak.VorakFirmwareType.V2Standard)
    try:  # the parent's SIGINT may come as soon as it has read the mask, before the send returns here
        conn.send(sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))
        time.sleep(120)
    except KeyboardInterrupt:
        sys.exit(130)


def on_kit_message(device_id, text):
    while len(children) < 2:
        took, gave = fork.Pipe(duplex=False)
        proc = fork.Process(target=child, args=(gave,), daemon=True)
        proc.start()
        children.append((proc, took))


async def main():
    qz_device_sdk.set_msg_resp_callback(on_kit_message)
    kit = uvo.PyUvoDevice(sys.argv[1], 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    await kit.get_device_info()
    while len(children) < 2:
        await asyncio.sleep(0.01)


asyncio.new_event_loop().run_until_complete(main())
masks = [took.recv() if took.poll(30) else "no answer" for _, took in children]
(ended, _), (interrupted, _) = children
ended.terminate()
os.kill(interrupted.pid, signal.SIGINT)
ends = []
for proc, _ in children:
    proc.join(20)
    ends.append("still running" if proc.exitcode is None else proc.exitcode)
    proc.kill()
print(json.dumps({"main": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])), "masks": masks, "ends": ends}))
"""


def test_a_child_forked_in_a_callback_keeps_the_program_signal_mask():
    """Before, the forked child's only thread still counted as the module's: the module's call put
    the module's blocked set on it, and neither SIGTERM nor Ctrl-C ended it."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", FORKED_FROM_A_CALLBACK_PROGRAM, fleet.kits[0]],
                              capture_output=True, text=True, timeout=120, preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert got == {"main": got["main"], "masks": [got["main"]] * 2, "ends": [-signal.SIGTERM, 130]}


# The program takes SIGUSR1 itself: every thread of its blocks it, and a thread of its own sends it
# to the process and takes it with sigtimedwait, round after round, while the main thread asks a kit
# for answers, which run callbacks on the module's threads. Each round follows its plan:
# - "late": taken once two answers have found it pending, and twice the module's wait after that,
#   as by a critical section or a loop that polls;
# - "prompt": taken as soon as two answers have found it pending;
# - "during a wait": taken as soon as a thread of the module has begun to wait for it, when the
#   program's thread notes whether that wait is still under way as it runs.
# Each round ends once two more answers have come after the signal was taken. It is sent while no
# thread of the module runs the program's Python: one that does lets it through (the program's mask
# as the module was loaded), and could take it as it comes.
TAKEN_BY_THE_PROGRAM_PROGRAM = r"""
import asyncio, json, os, signal, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, _testing, uvo

where, wait_ms, plan = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
if wait_ms:
    _testing.set_signal_wait_ms(wait_ms)
wait_s = (wait_ms or 10) / 1000
found_pending, stolen, rounds = [], [], []
asking, idle, done = threading.Event(), threading.Event(), threading.Event()
qz_device_sdk.set_msg_resp_callback(lambda device_id, text: found_pending.append(signal.SIGUSR1 in signal.sigpending()))
signal.signal(signal.SIGUSR1, lambda *args: stolen.append(threading.get_ident()))
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])


def until(condition):
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError
        time.sleep(0.0005)


def every_thread_blocks_it():
    for tid in os.listdir("/proc/self/task"):
        try:
            status = open(f"/proc/self/task/{tid}/status").read()
        except OSError:
            continue  # ended
        if not int(status.split("SigBlk:")[1].split()[0], 16) & (1 << (signal.SIGUSR1 - 1)):
            return False
    return True


def program():
    try:
        for step in plan:
            rounds.append(round_of(step))
    except TimeoutError:
        rounds.append("timed out")
    finally:
        done.set()


def round_of(step):
    idle.clear()
    asking.clear()
    until(idle.is_set)
    until(every_thread_blocks_it)
    waits, seen = _testing.signal_waits(), len(found_pending)
    os.kill(os.getpid(), signal.SIGUSR1)
    asking.set()
    got = {}
    if step == "during a wait":
        until(lambda: _testing.signal_waits() > waits)
        got["under way"] = _testing.signal_waits_now() > 0
    else:
        until(lambda: sum(found_pending[seen:]) >= 2)
        if step == "late":
            time.sleep(2 * wait_s)
    got["taken"] = signal.sigtimedwait([signal.SIGUSR1], 60) is not None
    after = len(found_pending)
    until(lambda: len(found_pending) >= after + 2)
    got["waited"] = _testing.signal_waits() > waits
    return got


async def main():
    kit = uvo.PyUvoDevice(where, 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    threading.Thread(target=program, daemon=True).start()
    while not done.is_set():
        if not asking.is_set():
            idle.set()
            await asyncio.sleep(0.001)
            continue
        answers = len(found_pending)
        await kit.get_device_info()
        while len(found_pending) == answers:
            await asyncio.sleep(0.0005)


asyncio.run(main())
print(json.dumps({"rounds": rounds, "stolen": stolen}))
"""

# What a round found: the signal taken by the program's thread, after a thread of the module began to
# wait for it or with none waiting (held back at once), and whether that wait was under way while
# the program's thread ran.
WAITED, HELD = {"taken": True, "waited": True}, {"taken": True, "waited": False}
DURING = {**WAITED, "under way": True}


@pytest.mark.parametrize("wait_ms, plan, rounds", [
    # Before, the wait held the interpreter lock: the program's thread could not run until it had
    # ended, and the signal, left pending throughout, was held back.
    pytest.param(10_000, ["during a wait"], [DURING], id="the-program-runs-while-a-module-thread-waits"),
    # Before, each signal sent anew cost a wait, however often the program had kept it blocked.
    pytest.param(0, ["late"] * 5, [WAITED] + [HELD] * 4, id="taken-late-costs-one-wait"),
    # Once the program takes it as it comes again, a signal just sent is left to it again.
    pytest.param(1000, ["late", "prompt", "during a wait"], [WAITED, HELD, DURING],
                 id="taken-as-it-comes-again-is-left-to-the-program"),
])
def test_a_signal_the_program_takes_itself(wait_ms, plan, rounds):
    """A signal pending for the process that the program's own threads take (sigtimedwait) costs no
    thread of the program anything: a thread of the module that waits a moment for it to be taken
    waits with the interpreter lock let go of, and one the program keeps blocked and takes late is
    waited for once, not each time it is sent. It is never taken by a thread of the module."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", TAKEN_BY_THE_PROGRAM_PROGRAM, fleet.kits[0], str(wait_ms),
                               ",".join(plan)], capture_output=True, text=True, timeout=180,
                              preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"rounds": rounds, "stolen": []}
