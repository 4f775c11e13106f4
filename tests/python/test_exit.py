"""Exit waits for the callbacks still running a bounded time, the README's 5 s, and calls no
callback anew once it has begun. Each program runs in an interpreter of its own, with a kit's
message-response callback, a BLE data callback or a firmware update's state callback that blocks:
for ever, when the program calls sys.exit or is interrupted (SIGINT to its main thread, before exit
or while exit waits), or until just after the bound, while the interpreter finalizes; or that
returns an object whose release, or raises an exception whose text, takes as long. Each ends within
the bound with its own status, the stderr line naming the callback it stopped waiting for, and no
crash. CPython ends a thread that comes back into it during finalization in a way of its own per
version: those cases run on every interpreter of 3.10 and later found here.

Exit stops a firmware update still running, whether the program's loop runs on its main thread or
on another, and says which hand it left part-way.

The simulated kits and hands run in a process of their own, each BLE device in one with its bus."""

import glob
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import qz_device_sdk
from conftest import interpreters, module_path, run_python  # noqa: F401  module_path: a fixture

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.sim.ble import tlvo_device  # noqa: E402
from tests.sim.fleet import Fleet  # noqa: E402

BOUND = 5.0  # README, "Callbacks"
# What this machine may take beside the bound to start, interrupt or end a program (a loaded one).
MARGIN = 4.0
BLE_DEVICE = tlvo_device()
LINE = re.compile(r"qz_device_sdk: stopped waiting at exit for callbacks still running \((5 s|interrupted)\): (.*)")
CRASH = re.compile(r"Fatal Python error|terminate called|Segmentation fault|Aborted|core dumped|exception not rethrown")

PROGRAM = r"""
import asyncio, logging, os, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, ble, uvo, vorak

logging.getLogger().addHandler(logging.NullHandler())  # stderr holds only what exit writes

kind, ending, how, hold, after, teardown, where, image = sys.argv[1:]
hold, after = float(hold), float(after)  # hold 0: for ever
entered = threading.Event()


class SlowTeardown:
    # Let go of once the interpreter finalizes: 2 s there, the interpreter lock free meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(2)


if teardown == "slow":
    sys.modules["_slow_teardown"] = SlowTeardown()


class SlowText(Exception):
    # What the module's Error record of a callback that raised reads of it.
    def __repr__(self):
        entered.set()
        time.sleep(hold)
        return "SlowText()"

    __str__ = __repr__


class SlowRelease:
    def __del__(self, sleep=time.sleep):
        sleep(hold)


calls = []


def blocked(*args):
    calls.append(args)
    if how == "raises":
        if len(calls) == 1:
            raise SlowText()
        return None
    if how == "returns":
        if len(calls) == 1:
            entered.set()
            return SlowRelease()
        return None
    entered.set()
    threading.Event().wait(hold or None)
    os.write(1, b"returned\n")


async def start():
    if kind == "kit":
        qz_device_sdk.set_msg_resp_callback(blocked)
        kit = uvo.PyUvoDevice(where, 921600)
        await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
        await kit.get_device_info()
    elif kind == "ble":
        loop, found = asyncio.get_running_loop(), asyncio.Event()
        ble.set_scan_result_callback(lambda device_id, result: device_id == where and loop.call_soon_threadsafe(found.set))
        ble.set_received_data_callback(blocked)
        await ble.init_adapter()
        await ble.start_scan()
        await found.wait()
        await ble.stop_scan()
        await ble.connect(where)
    else:
        vorak.init_config(vorak.VorakFirmwareType.V2Standard)
        client = vorak.PyModbusClient(where, 1200, 1)
        await client.start_dfu(1, image, 0, blocked, lambda slave, fraction: None)


async def main():
    await start()
    while not entered.is_set():
        await asyncio.sleep(0.01)
    await asyncio.sleep(after)
    print("exiting", flush=True)
    if ending.startswith("exit"):
        sys.exit(3)
    await asyncio.sleep(120)  # until interrupted


asyncio.run(main())
"""


@dataclass
class Ending:
    ending: str       # "exit": sys.exit(3); "interrupt": SIGINT before exit; "exit_interrupted": SIGINT 1 s into exit
    hold: float       # how long the callback blocks from its call (0: for ever)
    after: float      # how long the program goes on after the call, before it ends
    status: int       # the program's own
    line: str | None  # what the stderr line says it waited, or None: no line
    ends: tuple       # (at least, at most) seconds from "exiting" to the process's end, beside MARGIN
    slow_teardown: bool = False  # the interpreter's finalization takes 2 s
    every_python: bool = False
    # "blocks" for `hold`; "raises" an exception whose text takes `hold`; "returns" an object whose
    # release takes `hold`: the last two after their call, in what the module does with its outcome.
    how: str = "blocks"


ENDINGS = {
    "blocked_at_sys_exit": Ending("exit", 0, 0, 3, "5 s", (BOUND, BOUND)),
    "blocked_at_ctrl_c": Ending("interrupt", 0, 0, -signal.SIGINT, "5 s", (BOUND, BOUND)),
    "ctrl_c_while_exit_waits": Ending("exit_interrupted", 0, 0, 3, "interrupted", (1, 1)),
    # Comes back 0.5 s after the bound, while the interpreter finalizes (2 s of it: SlowTeardown).
    "returns_during_finalization": Ending("exit", BOUND + 0.5, 0, 3, "5 s", (BOUND + 2, BOUND + 2), slow_teardown=True,
                                          every_python=True),
    # Returns 2 s into exit: waited for.
    "returns_within_the_bound": Ending("exit", 3, 1, 3, None, (2, 2)),
    # What the module does after the call (the error's text for its record, letting go of the result)
    # ends 0.5 s after the bound, while the interpreter finalizes.
    "raised_text_during_finalization": Ending("exit", BOUND + 0.5, 0, 3, "5 s", (BOUND + 2, BOUND + 2),
                                              slow_teardown=True, every_python=True, how="raises"),
    "result_release_during_finalization": Ending("exit", BOUND + 0.5, 0, 3, "5 s", (BOUND + 2, BOUND + 2),
                                                 slow_teardown=True, every_python=True, how="returns"),
}
KINDS = ("kit", "ble", "dfu")


class BleSim:
    """A simulated BlueZ with its own bus, in a process of its own, its Tlvo device notifying."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-m", "tests.sim.ble", "--notify-hz", "20"], cwd=ROOT,
                                     stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip().partition("=")[2]

    def close(self):
        self.proc.terminate()
        self.proc.wait(20)


def as_in_a_terminal():
    """The program as Ctrl-C finds it in a terminal: Python handles SIGINT only if it starts at its
    default, and a test run started in the background (`cmd &` in a script) ignores it. No core file."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_ending(args, env, ending):
    """Runs a program until it prints "exiting", then interrupts it as `ending` says ("interrupt":
    SIGINT at once, "exit_interrupted": 1 s into its exit); what it did."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=as_in_a_terminal)
    out = []
    try:
        for line in proc.stdout:
            out.append(line.strip())
            if line.strip() == "exiting":
                break
        exiting = time.monotonic()
        if ending == "interrupt":
            proc.send_signal(signal.SIGINT)
        elif ending == "exit_interrupted":
            time.sleep(1)
            proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=60)
        return dict(status=proc.returncode, took=time.monotonic() - exiting, out=out + rest.split(), err=err)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, err = proc.communicate()
        return dict(status="hung", took=None, out=out + rest.split(), err=err)


def run_program(python, kind, case, where, env, image, result):
    """Runs PROGRAM, interrupts it as `case` says, and puts what it did into `result`."""
    result.update(run_ending([python, "-c", PROGRAM, kind, case.ending, case.how, str(case.hold), str(case.after),
                              "slow" if case.slow_teardown else "quick", where, image], env, case.ending))


@pytest.mark.parametrize("name", ENDINGS)
def test_exit_waits_a_bounded_time_for_a_blocked_callback(name, module_path, tmp_path):
    case = ENDINGS[name]
    pythons = interpreters() if case.every_python else {sys.version_info[:2]: sys.executable}
    runs = [(version, python, kind) for version, python in sorted(pythons.items()) for kind in KINDS]
    image = tmp_path / "fw.bin"
    image.write_bytes(os.urandom(1000))
    sims = [BleSim() for _ in pythons]
    try:
        with Fleet(hands=len(pythons), kits=len(pythons), model="v2") as fleet:
            results = [{} for _ in runs]
            threads = []
            for i, (version, python, kind) in enumerate(runs):
                slot = i // len(KINDS)
                env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=sims[slot].address)
                if python != sys.executable:
                    env["PYTHONPATH"] = str(module_path)
                where = {"kit": fleet.kits[slot], "ble": BLE_DEVICE.id, "dfu": fleet.hands[slot]}[kind]
                threads.append(threading.Thread(target=run_program,
                                                args=(python, kind, case, where, env, str(image), results[i])))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    finally:
        for sim in sims:
            sim.close()
    low, high = case.ends
    for (version, _, kind), got in zip(runs, results):
        what = f"{kind} on {version[0]}.{version[1]}: {got}"
        assert got["status"] == case.status, what
        assert "exiting" in got["out"], what
        assert not CRASH.search(got["err"]), what
        lines = [m.groups() for m in map(LINE.fullmatch, got["err"].splitlines()) if m]
        if case.line:
            assert lines == [(case.line, "__main__.blocked")], what
        elif case.how == "blocks":
            assert lines == [] and got["out"][-1] == "returned", what
        if case.ending.startswith("exit"):  # an interruption during exit included: that line alone
            assert len(got["err"].splitlines()) == len(lines), what
        assert low - 0.5 <= got["took"] < high + MARGIN, what


LANE_PROGRAM = r"""
import asyncio, os, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo

entered, answered = threading.Event(), threading.Event()
calls = []


def slow(device_id, text):
    calls.append(text)
    if len(calls) == 1:
        entered.set()
        answered.wait()  # the other answers wait meanwhile, to be called in one turn
        return
    os.write(1, b"call\n")
    time.sleep(0.4)


qz_device_sdk.set_msg_resp_callback(slow)


async def main():
    kit = uvo.PyUvoDevice(sys.argv[1], 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    await kit.get_device_info()
    while not entered.is_set():
        await asyncio.sleep(0.01)
    for _ in range(60):
        await kit.get_device_info()
    await asyncio.sleep(1)  # the answers' calls are all posted by then
    answered.set()
    while len(calls) < 2:
        await asyncio.sleep(0.01)
    print("exiting", flush=True)
    sys.exit(3)


asyncio.run(main())
"""


def test_calls_waiting_at_exit_are_not_made():
    """A kit's callback takes 0.4 s a call, and 59 answers wait for it, to be called in one turn with
    the one under way, when the program calls sys.exit: exit ends within the bound, and no call
    begins after it (but one that may have been beginning just then)."""
    with Fleet(kits=1) as fleet:
        proc = subprocess.Popen([sys.executable, "-c", LANE_PROGRAM, fleet.kits[0]], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        before = []
        for line in proc.stdout:
            before.append(line.strip())
            if line.strip() == "exiting":
                break
        exiting = time.monotonic()
        try:
            rest, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
        took = time.monotonic() - exiting
    assert proc.returncode == 3, err
    assert before == ["call", "exiting"]
    assert rest.split().count("call") <= 1, (rest, err)
    assert took < BOUND, took
    assert not LINE.search(err) and not CRASH.search(err), err


UPDATE_PROGRAM = r"""
import asyncio, logging, os, sys, threading, time
from qz_device_sdk import _testing, vorak

logging.getLogger().addHandler(logging.NullHandler())  # stderr holds only what exit writes

ending, phase, loop_on, port, image, child_err = sys.argv[1:]
ready = threading.Event()  # the update is where the program ends it
progress = []


def on_progress(slave, fraction):
    progress.append(fraction)
    if len(progress) == 20:
        ready.set()


async def update():
    vorak.init_config(vorak.VorakFirmwareType.V1Standard)
    client = vorak.PyModbusClient(port, 115200, 1)
    if phase == "load":
        _testing.set_image_read_pause_us(100_000)  # 1.6 s to read the image through
        pending = asyncio.ensure_future(client.start_dfu(1, image, 0, lambda slave, state: None, on_progress))
        await asyncio.sleep(0.3)
        ready.set()
        await pending
    else:
        await client.start_dfu(1, image, 0, lambda slave, state: None, on_progress)
    await asyncio.sleep(120)


def end():
    # "fork": a child made now leaves first, through the interpreter's exit, its stderr in child_err.
    if ending == "fork":
        pid = os.fork()
        if pid == 0:
            os.dup2(os.open(child_err, os.O_WRONLY | os.O_CREAT), 2)
            sys.exit(0)
        print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    print("exiting", flush=True)
    if ending != "interrupt":
        sys.exit(3)


async def main_loop():
    task = asyncio.ensure_future(update())
    while not ready.is_set():
        await asyncio.sleep(0.005)
    end()
    await asyncio.sleep(120)  # until interrupted


if loop_on == "main":
    asyncio.run(main_loop())
else:
    threading.Thread(target=lambda: asyncio.run(update()), daemon=True).start()
    ready.wait()
    end()
    for _ in range(2400):  # until interrupted; one long sleep would miss a Ctrl-C that came just before it
        time.sleep(0.05)
"""
UPDATE_LINE = re.compile(r"qz_device_sdk: stopped a firmware update still running at exit, its hand is left part-way "
                         r"through it: slave_id: 1, port: (.*)")
# The transfer with the loop on a daemon thread, on each interpreter and for each ending: the old
# code crashed in most within these.
DAEMON_RUNS = 10


def run_update_program(python, env, ending, phase, loop_on, port, image, child_err="-"):
    return run_ending([python, "-c", UPDATE_PROGRAM, ending, phase, loop_on, port, image, child_err], env, ending)


def test_exit_stops_an_update_still_running(module_path, tmp_path):
    """sys.exit or Ctrl-C while an OTA update of a 4 MiB image transfers to a hand that answers at
    once, or while its image loads, the program's loop on its main thread or on a daemon thread
    (a GUI program's shape, repeated), on every interpreter: the update's thread is stopped before
    the process's destructors run, so the program ends within the bound with its own status and no
    crash, and, once the update has reached its hand, stderr names the hand left part-way."""
    from tests.sim.dfu import ota_file

    image = tmp_path / "fw.bin"
    image.write_bytes(ota_file(os.urandom(4 << 20), crc=0))  # never sent whole: its CRC is not checked
    runs = [(version, python, ending, phase, loop_on)
            for version, python in sorted(interpreters().items())
            for ending in ("exit", "interrupt") for phase in ("transfer", "load")
            for loop_on in ["main"] + ["daemon"] * (DAEMON_RUNS if phase == "transfer" else 1)]
    results = [None] * len(runs)
    with Fleet(hands=8, model="v1") as fleet:
        def worker(port, mine):
            for i in mine:
                version, python, ending, phase, loop_on = runs[i]
                env = dict(os.environ)
                if python != sys.executable:
                    env["PYTHONPATH"] = str(module_path)
                results[i] = (port, run_update_program(python, env, ending, phase, loop_on, port, str(image)))

        threads = [threading.Thread(target=worker, args=(port, range(k, len(runs), len(fleet.hands))))
                   for k, port in enumerate(fleet.hands)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for (version, _, ending, phase, loop_on), (port, got) in zip(runs, results):
        what = f"{ending} while the update's {phase} on {version[0]}.{version[1]}, loop on the {loop_on} thread: {got}"
        assert got["status"] == (3 if ending == "exit" else -signal.SIGINT), what
        assert not CRASH.search(got["err"]), what
        updates = [m.group(1) for m in map(UPDATE_LINE.fullmatch, got["err"].splitlines()) if m]
        # A load has not reached the hand: nothing to tell of it.
        assert updates == ([port] if phase == "transfer" else []), what
        if ending == "exit":
            assert got["err"].splitlines() == [f"qz_device_sdk: stopped a firmware update still running at exit, its "
                                               f"hand is left part-way through it: slave_id: 1, port: {p}"
                                               for p in updates], what
        assert got["took"] < BOUND + MARGIN, what


def test_a_child_forked_during_an_update_tells_nothing_of_it_at_exit(tmp_path):
    """The update is its parent's: the child's exit stops none and names none, the parent's does."""
    from tests.sim.dfu import ota_file

    image = tmp_path / "fw.bin"
    image.write_bytes(ota_file(os.urandom(1 << 20), crc=0))
    child_err = tmp_path / "child.err"
    with Fleet(hands=1, model="v1") as fleet:
        got = run_update_program(sys.executable, dict(os.environ), "fork", "transfer", "main", fleet.hands[0],
                                 str(image), str(child_err))
    assert got["status"] == 3 and "child 0" in got["out"], got
    assert child_err.read_text() == ""
    assert [m.group(1) for m in map(UPDATE_LINE.fullmatch, got["err"].splitlines()) if m] == [fleet.hands[0]], got


SIGNALS_PROGRAM = r"""
import asyncio, json, os, signal, sys, threading
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo

masks = []
qz_device_sdk.set_msg_resp_callback(lambda device_id, text: masks.append(sorted(signal.pthread_sigmask(signal.SIG_BLOCK, []))))


async def main():
    kit = uvo.PyUvoDevice(sys.argv[1], 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    await kit.get_device_info()
    while not masks:
        await asyncio.sleep(0.01)


asyncio.run(main())
python_threads = {t.native_id for t in threading.enumerate()}
blocked = {}
for tid in os.listdir("/proc/self/task"):
    if int(tid) not in python_threads:
        status = open(f"/proc/self/task/{tid}/status").read()
        blocked[tid] = int(status.split("SigBlk:")[1].split()[0], 16)
print(json.dumps({"callback": masks[0], "blocked": blocked}))
"""


def test_the_module_threads_leave_signals_to_the_program():
    """Every thread the module starts keeps the asynchronous signals blocked, a callback's thread
    included: a signal sent to the process (Ctrl-C) goes to the program's main thread, whose wait it
    ends, never to a thread of the module's that happens to start a thread just then. Those of a
    fault stay open to it."""
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", SIGNALS_PROGRAM, fleet.kits[0]], capture_output=True, text=True,
                              timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1} <= set(got["callback"])
    assert signal.SIGSEGV not in got["callback"]
    assert len(got["blocked"]) >= 3  # the workers and a caller thread
    for tid, mask in got["blocked"].items():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
            assert mask & (1 << (sig - 1)), (tid, hex(mask), sig)
        assert not mask & (1 << (signal.SIGSEGV - 1)), (tid, hex(mask))
