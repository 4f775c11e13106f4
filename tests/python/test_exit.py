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
on another, and says which hand it left part-way. A Ctrl-C at any step of exit is taken by its hook
and ends its waits; a thread of the module that does not stop in time is named; and a device call
made by clean-up code that runs after the hook ends at once.

The simulated kits and hands run in a process of their own, each BLE device in one with its bus."""

import os
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import CRASH, EXITING, as_in_a_terminal, interpreters

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.sim.ble import BluezProcess, tlvo_device  # noqa: E402
from tests.sim.fleet import Fleet  # noqa: E402

BOUND = 5.0  # README, "Callbacks"
# What this machine may take beside the bound to start, interrupt or end a program (a loaded one).
MARGIN = 4.0
BLE_DEVICE = tlvo_device()
LINE = re.compile(r"qz_device_sdk: stopped waiting at exit for callbacks still running \((5 s|interrupted)\): (.*)")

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




def run_ending(args, env, ending):
    """Runs a program until it prints "exiting", then interrupts it as `ending` says ("interrupt":
    SIGINT at once, "exit_interrupted": 1 s into its exit, "exit_interrupted_on_return": as soon as
    it prints "returned"); what it did, and how long it took from "exiting" and from the SIGINT."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=as_in_a_terminal)
    out = []

    def until(word):
        for line in proc.stdout:
            out.append(line.strip())
            if line.strip() == word:
                break

    try:
        until("exiting")
        exiting = interrupted = time.monotonic()
        if ending == "interrupt":
            proc.send_signal(signal.SIGINT)
        elif ending == "exit_interrupted":
            time.sleep(1)
            interrupted = time.monotonic()
            proc.send_signal(signal.SIGINT)
        elif ending == "exit_interrupted_on_return":
            until("returned")
            interrupted = time.monotonic()
            proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=60)
        end = time.monotonic()
        return dict(status=proc.returncode, took=end - exiting, since_signal=end - interrupted, out=out + rest.split(),
                    err=err)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, err = proc.communicate()
        return dict(status="hung", took=None, since_signal=None, out=out + rest.split(), err=err)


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
    sims = [BluezProcess(notify_hz=20) for _ in pythons]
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


THREAD_DATA_PROGRAM = r"""
import asyncio, logging, os, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo

logging.getLogger().addHandler(logging.NullHandler())  # stderr holds only what exit writes
local, closing = threading.local(), threading.Event()


class Connection:  # a callback thread's own, closed when the thread ends: its peer never answers
    def __del__(self):
        closing.set()
        while True:
            time.sleep(0.01)  # takes the interpreter lock back, during finalization too


def on_message(device_id, text):
    if not hasattr(local, "connection"):
        local.connection = Connection()


qz_device_sdk.set_msg_resp_callback(on_message)


async def main():
    kit = uvo.PyUvoDevice(sys.argv[1], 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    await kit.get_device_info()


asyncio.run(main())
closing.wait()  # the callback's thread had nothing more to do, and ends
print("exiting", flush=True)
sys.exit(3)
"""
THREAD_DATA = "the clean-up of a thread's data (threading.local)"


@pytest.mark.parametrize("ending, why", [("exit", "5 s"), ("exit_interrupted", "interrupted")])
def test_exit_gives_up_on_a_callback_threads_data_without_an_abort(ending, why, module_path):
    """What a callback thread keeps in a threading.local is let go of when the thread ends, and its
    __del__ may outlast exit's wait (closing a connection to a peer that does not answer). Exit gives
    up on it when its time is up or at Ctrl-C, and the thread parks when it takes the interpreter
    lock back during finalization: the program ends with its own status and exit's line alone, where
    the process used to abort ("terminate called without an active exception")."""
    pythons = interpreters()
    results = {}
    with Fleet(kits=len(pythons)) as fleet:
        def run(version, python, kit):
            env = dict(os.environ)
            if python != sys.executable:
                env["PYTHONPATH"] = str(module_path)
            results[version] = run_ending([python, "-c", THREAD_DATA_PROGRAM, kit], env, ending)

        threads = [threading.Thread(target=run, args=(version, python, kit))
                   for (version, python), kit in zip(sorted(pythons.items()), fleet.kits)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for version, got in sorted(results.items()):
        what = f"{version[0]}.{version[1]}: {got}"
        assert got["status"] == 3, what
        assert not CRASH.search(got["err"]), what
        assert got["err"].splitlines() == [waited(CALLBACKS, why, THREAD_DATA)], what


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



STOP_PROGRAM = r"""
import asyncio, logging, os, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, _testing, uvo, vorak

logging.getLogger().addHandler(logging.NullHandler())  # stderr holds only what exit writes

kit_path, port, image, phase, pause_us, hold, stderr = sys.argv[1:]
pause_us, hold = int(pause_us), float(hold)


class Dropped:  # a stream that delivers nothing any more, as a notebook kernel's at its shutdown
    def write(self, text):
        return len(text)

    def flush(self):
        pass


if stderr == "dropped":
    sys.stderr = Dropped()
entered, paused = threading.Event(), threading.Event()
progress = []


def blocked(*args):
    entered.set()
    threading.Event().wait(hold or None)
    os.write(1, b"returned\n")


def on_progress(slave, fraction):
    progress.append(fraction)
    if len(progress) == 20:
        _testing.set_image_read_pause_us(pause_us)  # the transfer's next read of the image
        paused.set()


async def run():
    if kit_path == "-":
        entered.set()
    else:
        qz_device_sdk.set_msg_resp_callback(blocked)
        kit = uvo.PyUvoDevice(kit_path, 921600)
        await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
        await kit.get_device_info()
    vorak.init_config(vorak.VorakFirmwareType.V1Standard)
    client = vorak.PyModbusClient(port, 115200, 1)
    if phase == "load":
        _testing.set_image_read_pause_us(pause_us)
        paused.set()
    await client.start_dfu(1, image, 0, lambda slave, state: None, on_progress)
    await asyncio.sleep(120)


# The loop goes on while the main thread exits, so that nothing cancels the update.
threading.Thread(target=lambda: asyncio.run(run()), daemon=True).start()
entered.wait()
paused.wait()
while not _testing.image_reads_paused():  # the update's thread is in a read
    time.sleep(0.001)
print("exiting", flush=True)
sys.exit(3)
"""
THREADS_LINE = re.compile(r"qz_device_sdk: stopped waiting at exit for threads of the module still running "
                          r"\((interrupted|time up)\): (.*)")
# What the threads line may name beside an update's thread: one slow to stop on a loaded machine.
MODULE_THREADS = ("a worker of the device runtime", "a worker of the BLE runtime", "a thread of the callbacks",
                  "the watch of the BLE runtime's held calls")
FOREVER_US = 60_000_000  # an image read that outlasts the program


@dataclass
class Stop:
    ending: str          # as run_ending takes it: "exit", "exit_interrupted", "exit_interrupted_on_return"
    phase: str           # where the update is: "load" (its image) or "send" (its image to its hand)
    pause_us: int        # how long each read of the image takes from then on
    callback: bool       # a kit's callback blocks exit's first wait...
    hold: float = 0      # ...for so long from its call (0: for ever)
    lines: tuple = ()    # stderr's lines, "{port}" standing for the hand's port; None: exit's lines, any
    since_signal: float = 0  # at most, beside MARGIN, from the SIGINT to the end
    took: tuple = None   # (at least, at most) seconds from "exiting" to the end, beside MARGIN
    runs: int = 1
    stderr: str = "kept"  # "dropped": the program's sys.stderr delivers nothing


def waited(what, why, names):
    """Exit's line of what it stopped waiting for."""
    return f"qz_device_sdk: stopped waiting at exit for {what} still running ({why}): {names}"


CALLBACKS, THREADS = "callbacks", "threads of the module"
RUNS_ON = "qz_device_sdk: could not stop a firmware update still running at exit, it runs on and its hand is left " \
    "part-way through it: "
LOADING = "the thread of a firmware update, loading its image: slave_id: 1, port: {port}"
SENDING = "the thread of a firmware update, sending its image: slave_id: 1, port: {port}"
STOPS = {
    # The threads' wait sees the Ctrl-C: it ends half a second on, naming the thread it gave up on.
    "ctrl_c_while_threads_stop": Stop("exit_interrupted", "load", FOREVER_US, False, since_signal=0.5,
                                      lines=(waited(THREADS, "interrupted", LOADING),)),
    # Interrupted in the first wait, the threads' wait that follows is as short.
    "ctrl_c_while_calls_wait_threads_to_stop": Stop(
        "exit_interrupted", "load", FOREVER_US, True, since_signal=0.5,
        lines=(waited(CALLBACKS, "interrupted", "__main__.blocked"), waited(THREADS, "interrupted", LOADING))),
    # The Ctrl-C comes as the first wait ends, the update's thread still to stop (within its 1 s read).
    "ctrl_c_just_after_the_last_callback_returns": Stop("exit_interrupted_on_return", "load", 1_000_000, True, hold=1.5,
                                                        since_signal=1, lines=None, runs=20),
    # A thread that does not stop by the bound: named, with what it was doing.
    "gives_up_on_a_thread_loading": Stop("exit", "load", FOREVER_US, False, took=(BOUND, BOUND),
                                         lines=(waited(THREADS, "time up", LOADING),)),
    "gives_up_on_a_thread_sending": Stop("exit", "send", FOREVER_US, False, took=(BOUND, BOUND),
                                         lines=(waited(THREADS, "time up", SENDING),
                                                RUNS_ON + "slave_id: 1, port: {port}")),
    # Exit's lines reach the process's standard error, once each, whatever sys.stderr has become.
    "lines_reach_stderr_when_sys_stderr_drops_them": Stop(
        "exit", "send", FOREVER_US, True, took=(BOUND + 1, BOUND + 1), stderr="dropped",
        lines=(waited(CALLBACKS, "5 s", "__main__.blocked"), waited(THREADS, "time up", SENDING),
               RUNS_ON + "slave_id: 1, port: {port}")),
}


def exit_lines(err):
    """Stderr's lines if each is one of exit's, with the threads of the module that a loaded machine
    may be slow to stop left out of the threads line (a line naming only such goes); else None."""
    lines = []
    for line in err.splitlines():
        threads = THREADS_LINE.fullmatch(line)
        if threads:
            names = threads.group(2)
            for name in MODULE_THREADS:
                names = names.replace(f", {name}", "").replace(f"{name}, ", "").replace(name, "")
            if names:
                lines.append(line.replace(threads.group(2), names))
        elif LINE.fullmatch(line) or UPDATE_LINE.fullmatch(line) or line.startswith(RUNS_ON):
            lines.append(line)
        else:
            return None
    return lines


@pytest.mark.parametrize("name", STOPS)
def test_exit_sees_ctrl_c_and_names_what_it_gives_up_on(name, tmp_path):
    """Exit while an update's thread is busy reading its image from slow storage (the test hook
    makes each read take long): a Ctrl-C at any step of exit is taken by exit's hook, which then
    waits no more than half a second for the module's threads, and the program ends with its own
    status, stderr holding only exit's lines; a thread exit gives up on is named, with what it was
    doing, and an update it could not stop is told as running on."""
    from tests.sim.dfu import ota_file

    case = STOPS[name]
    image = tmp_path / "fw.bin"
    image.write_bytes(ota_file(os.urandom(4 << 20), crc=0))  # never sent whole: its CRC is not checked
    results = [None] * case.runs
    lanes = min(case.runs, 8)
    with Fleet(hands=lanes, kits=lanes if case.callback else 0, model="v1") as fleet:
        def worker(k):
            for i in range(k, case.runs, lanes):
                args = [sys.executable, "-c", STOP_PROGRAM, fleet.kits[k] if case.callback else "-", fleet.hands[k],
                        str(image), case.phase, str(case.pause_us), str(case.hold), case.stderr]
                results[i] = (fleet.hands[k], run_ending(args, dict(os.environ), case.ending))

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(lanes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for port, got in results:
        what = f"{name}: {got}"
        assert got["status"] == 3, what
        assert not CRASH.search(got["err"]), what
        lines = exit_lines(got["err"])
        if case.lines is None:
            assert lines is not None, what
        else:
            assert lines == [line.format(port=port) for line in case.lines], what
        if case.ending != "exit":
            assert got["since_signal"] < case.since_signal + MARGIN, what
        if case.took:
            low, high = case.took
            assert low - 0.5 <= got["took"] < high + MARGIN, what


LATE_PROGRAM = r"""
import asyncio, atexit, os, sys, tempfile, weakref

how, call, hand, kit_path, ble_id = sys.argv[1:]


def late():
    from qz_device_sdk import MessageParser, MsgType, PyTcpClient, ble, vorak

    async def make():
        if call == "tcp_stream":
            await PyTcpClient("127.0.0.1", 9).start_data_stream(MessageParser("x", MsgType.Uvo))
        elif call == "hand_info":
            await objects[0].get_device_info(1)
        elif call == "hand_sn":
            await objects[0].get_device_sn(1)
        elif call == "modbus_close":
            await vorak.modbus_close(objects[0])
        elif call == "kit_stop":
            await objects[1].stop_sensor_data_stream()
        elif call == "ble_disconnect":
            await ble.disconnect(ble_id)

    try:
        asyncio.run(make())
        print("done", flush=True)
    except Exception as e:
        print(f"{type(e).__name__}: {e}", flush=True)


if how == "atexit":
    atexit.register(late)  # before the import: run after the module's exit hook
else:
    kept = tempfile.TemporaryDirectory()  # a finalize made before the import: all of them run after the hook

import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, ble, uvo, vorak


async def open_them():
    vorak.init_config(vorak.VorakFirmwareType.V1Touch)
    client = vorak.PyModbusClient(hand, 1200, 1)
    kit = uvo.PyUvoDevice(kit_path, 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    await kit.start_sensor_data_stream()
    if call == "ble_disconnect":
        loop, found = asyncio.get_running_loop(), asyncio.Event()
        ble.set_scan_result_callback(lambda device_id, result: device_id == ble_id and loop.call_soon_threadsafe(found.set))
        await ble.init_adapter()
        await ble.start_scan()
        await found.wait()
        await ble.stop_scan()
        await ble.connect(ble_id)
    return client, kit


class Rig:  # the program's own object around its devices, cleaned up when it goes
    pass


objects = asyncio.run(open_them())
if how == "finalize":
    rig = Rig()
    weakref.finalize(rig, late)
print("exiting", flush=True)
sys.exit(3)
"""
# What each call does once the module's exit hook has run: a call that runs on the caller's loop
# (one request on an idle line) completes there; any other fails at once.
LATE_CALLS = {"tcp_stream": EXITING, "hand_info": EXITING, "hand_sn": "done", "modbus_close": EXITING,
              "kit_stop": EXITING, "ble_disconnect": EXITING}


@pytest.mark.parametrize("how", ["atexit", "finalize"])
def test_device_calls_after_the_exit_hook_end_at_once(how):
    """Clean-up code that runs after the module's exit hook (an atexit handler registered before the
    import, a weakref.finalize once one was made before the import) makes its device calls: each
    completes or fails at once, where it used to wait for ever, and the program ends with its status."""
    calls = list(LATE_CALLS)
    results = {}
    with Fleet(hands=len(calls), kits=len(calls), model="v1touch") as fleet, BluezProcess() as bluez:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bluez.address)

        def run(i, call):
            try:
                done = subprocess.run([sys.executable, "-c", LATE_PROGRAM, how, call, fleet.hands[i], fleet.kits[i],
                                       BLE_DEVICE.id], capture_output=True, text=True, env=env, timeout=60)
                out = done.stdout.splitlines()
                results[call] = (done.returncode, out[out.index("exiting") + 1:][-1:], "Traceback" in done.stderr)
            except subprocess.TimeoutExpired as e:
                results[call] = ("hung", e.stdout, e.stderr)

        threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == {call: (3, [outcome], False) for call, outcome in LATE_CALLS.items()}
