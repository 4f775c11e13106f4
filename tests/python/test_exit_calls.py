"""A device call made at any step of exit completes or fails at once, never left pending: every path
a call takes (a transport, a kit, a hand's call of several requests, BLE, an update's start) at each
step (before exit, while exit waits for callbacks, while it stops the module's threads, after its
hook) from each place clean-up code runs (the main thread: plain code, a signal handler the hook
runs while it waits, an atexit handler that runs after the hook; a daemon thread's own loop; a
child forked at that step, which is a fresh process and makes its calls on objects of its own).

One program per step and origin makes the five calls at once and prints what each did. The
simulated kits and hands run in a process of their own, the BLE devices in processes with their
buses, two programs to a bus (one device each)."""

import json
import os
import signal
import subprocess
import sys
import threading
from contextlib import ExitStack
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from conftest import CRASH, EXITING  # noqa: E402
from tests.sim.ble import BluezProcess, qualbe_device, tlvo_device  # noqa: E402
from tests.sim.dfu import ota_file  # noqa: E402
from tests.sim.fleet import Fleet  # noqa: E402

CALLS = ("transport", "kit", "hand", "ble", "update")
# What `_testing.exit_phase()` reports at each step.
STEPS = {"before": "running", "closing": "closing", "stopping": "stopping", "ended": "ended"}
ORIGINS = ("main", "daemon", "fork")

PROGRAM = r"""
import asyncio, atexit, json, logging, os, signal, socket, sys, threading, time, warnings

step, origin, cfg = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
STEP = {"before": "running"}.get(step, step)
BOUND = 10.0  # only tells a pending call from one that ended
warnings.simplefilter("ignore", DeprecationWarning)  # os.fork with other threads running
logging.getLogger().addHandler(logging.NullHandler())  # stderr holds only what exit writes
parent = os.getpid()
finished = threading.Event()  # every call of this program, or of its child, has reported
# Its connects complete in the backlog: nothing needs to accept them.
server = socket.create_server(("127.0.0.1", 0), backlog=64)


def say(**what):
    os.write(1, (json.dumps(what) + "\n").encode())


def late():
    # Registered before the import: runs after the module's exit hook. Holds the interpreter until
    # a daemon's calls or the child have reported.
    if step == "ended" and origin == "main":
        asyncio.run(make_calls("main", calls(devices)))
        finished.set()
    finished.wait(60)


atexit.register(late)

import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, PyTcpClient, _testing, ble, uvo, vorak

vorak.init_config(vorak.VorakFirmwareType.V1Standard)
entered = threading.Event()
waits = {}  # where a call of several steps is: what one that never ends waits for


def blocked(*args):
    # Keeps exit's wait for callbacks going until the program's calls are made and reported.
    if os.getpid() == parent and not entered.is_set():
        entered.set()
        finished.wait(60)


async def open_kit(path):
    kit = uvo.PyUvoDevice(path, 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    return kit


async def find(device_id):
    loop, found = asyncio.get_running_loop(), asyncio.Event()
    ble.set_scan_result_callback(lambda seen, result: seen == device_id and loop.call_soon_threadsafe(found.set))
    waits["ble"] = "init_adapter"
    await ble.init_adapter()
    waits["ble"] = "start_scan"
    await ble.start_scan()
    waits["ble"] = "the device's scan result"
    await found.wait()
    waits["ble"] = "stop_scan"
    await ble.stop_scan()
    waits["ble"] = "connect"


async def open_devices(mine):
    kit = await open_kit(mine["kit"])
    await find(mine["ble"])
    return dict(kit=kit, hand=vorak.PyModbusClient(mine["hand"], 115200, 1),
                updated=vorak.PyModbusClient(mine["updated"], 115200, 1), ble=mine["ble"])


def no_reports(*args):
    pass


def transport():
    return PyTcpClient(*server.getsockname()).start_data_stream(MessageParser("tcp", MsgType.Uvo))


def calls(o):
    # The five calls on the devices the program opened before the step.
    return {"transport": transport, "kit": lambda: o["kit"].get_device_info(),
            "hand": lambda: o["hand"].get_device_info(1), "ble": lambda: ble.connect(o["ble"]),
            "update": lambda: o["updated"].start_dfu(1, cfg["image"], 0, no_reports, no_reports)}


def fresh_calls(mine):
    # The five calls of a process that opens its devices then: each opens its own.
    async def kit():
        waits["kit"] = "start_data_stream"
        opened = await open_kit(mine["kit"])
        waits["kit"] = "get_device_info"
        await opened.get_device_info()

    async def hand():
        await vorak.PyModbusClient(mine["hand"], 115200, 1).get_device_info(1)

    async def connect():
        await find(mine["ble"])
        await ble.connect(mine["ble"])

    async def update():
        await vorak.PyModbusClient(mine["updated"], 115200, 1).start_dfu(1, cfg["image"], 0, no_reports, no_reports)

    return {"transport": transport, "kit": kit, "hand": hand, "ble": connect, "update": update}


async def make_calls(who, made):
    async def one(name, call):
        phase = _testing.exit_phase()
        try:
            task = asyncio.ensure_future(call())
            done, _ = await asyncio.wait({task}, timeout=BOUND)
            if done:
                task.result()
                outcome = "done"
            else:
                task.cancel()
                outcome = f"pending in {waits[name]}" if name in waits else "pending"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        say(origin=who, call=name, phase=phase, outcome=outcome)

    await asyncio.gather(*(one(name, call) for name, call in made.items()))


def at_step():
    while _testing.exit_phase() != STEP:
        time.sleep(0.001)


def child():
    signal.alarm(40)  # a child that hangs for all that ends
    try:
        _testing.set_image_read_pause_us(0)  # the parent's test setting, not a fresh process's
        vorak.init_config(vorak.VorakFirmwareType.V1Standard)

        asyncio.run(make_calls("child", fresh_calls(cfg["devices"])))
    except BaseException as e:
        say(origin="child", error=f"{type(e).__name__}: {e}")
    finally:
        os._exit(0)


def fork():
    at_step()
    say(forked_at=_testing.exit_phase())
    pid = os.fork()
    if pid == 0:
        child()
    say(child_status=os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    finished.set()


async def set_up(opened):
    # Opens the devices and readies the step, bounded: a program that cannot ends, telling why.
    async def steps():
        o = opened and await open_devices(cfg["devices"])
        if step == "closing":  # a kit's message-response callback blocks exit's first wait
            kit = o["kit"] if o else await open_kit(cfg["callback_kit"])
            await kit.get_device_info()
            while not entered.is_set():
                await asyncio.sleep(0.005)
        return o

    try:
        return await asyncio.wait_for(steps(), 30)
    except Exception as e:
        say(setup=f"{type(e).__name__}: {e}", waits=waits)
        os._exit(4)


async def daemon_loop():
    o = await set_up(True)
    ready.set()
    while _testing.exit_phase() != STEP:
        await asyncio.sleep(0.002)
    await make_calls("daemon", calls(o))
    finished.set()


def block_update():
    # Exit's stop of the module's threads waits for this update, in a read of its image.
    async def run():
        client = vorak.PyModbusClient(cfg["block"], 115200, 1)
        _testing.set_image_read_pause_us(60_000_000)
        await client.start_dfu(1, cfg["image"], 0, no_reports, no_reports)

    threading.Thread(target=lambda: asyncio.run(run()), daemon=True).start()
    deadline = time.monotonic() + 30
    while not _testing.image_reads_paused():
        if time.monotonic() > deadline:
            say(setup="the update never read its image")
            os._exit(4)
        time.sleep(0.001)


if step == "closing":
    qz_device_sdk.set_msg_resp_callback(blocked)
devices = None
ready = threading.Event()
if origin == "main":
    devices = asyncio.run(set_up(True))
elif origin == "daemon":
    threading.Thread(target=lambda: asyncio.run(daemon_loop()), daemon=True).start()
    ready.wait()
else:
    asyncio.run(set_up(False))
    threading.Thread(target=fork, daemon=True).start()
if step == "stopping":
    block_update()

if origin == "main":
    if step == "before":
        asyncio.run(make_calls("main", calls(devices)))
        finished.set()
    elif step in ("closing", "stopping"):
        def handler(signum, frame):
            asyncio.run(make_calls("main", calls(devices)))
            finished.set()

        signal.signal(signal.SIGUSR1, handler)
        threading.Thread(target=lambda: (at_step(), os.kill(parent, signal.SIGUSR1)), daemon=True).start()
if step == "before":
    finished.wait(60)
sys.exit(3)
"""
RUNS = [(step, origin) for step in STEPS for origin in ORIGINS]


def run_program(args, env):
    """What the program printed, its status and stderr; it and its child are killed if it hangs."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        status = "hung"
    reports = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return dict(status=status, out=out, err=err, reports=reports)


def expected(step, origin):
    """A row's outcome where it is known, else None: any but pending."""
    if origin == "fork" or step == "before":
        return "done"  # a fresh process's, and any process's before exit
    if step in ("stopping", "ended"):
        return EXITING  # every one of these calls runs on the module's threads
    return None


def test_device_calls_at_every_step_of_exit_end_at_once(hooks, tmp_path):
    """Each row (step, origin, call) completes or fails at once, as its step's known outcome says
    where there is one; each program ends with its own status, no crash and no traceback; a forked
    child is at no step of exit and its calls do as a fresh process's."""
    image = tmp_path / "fw.ota"
    image.write_bytes(ota_file(os.urandom(2000)))
    ble_ids = [tlvo_device().id, qualbe_device().id]
    results = {}

    def run(key, args, env):
        results[key] = run_program(args, env)

    with ExitStack() as stack:
        # The calls' devices: a kit and two hands (an inquiry, an update) for each program; a kit
        # whose callback blocks for the forked child's program at closing; a hand whose update
        # stops slowly for each program at stopping.
        fleet = stack.enter_context(Fleet(hands=2 * len(RUNS) + len(ORIGINS), kits=len(RUNS) + 1, model="v1"))
        buses = [stack.enter_context(BluezProcess()) for _ in range((len(RUNS) + 1) // 2)]
        free_kits, free_hands = iter(fleet.kits), iter(fleet.hands)
        threads = []
        for i, (step, origin) in enumerate(RUNS):
            cfg = dict(image=str(image), devices=dict(kit=next(free_kits), hand=next(free_hands),
                                                      updated=next(free_hands), ble=ble_ids[i % 2]))
            if step == "closing" and origin == "fork":
                cfg["callback_kit"] = next(free_kits)
            if step == "stopping":
                cfg["block"] = next(free_hands)
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=buses[i // 2].address)
            args = [sys.executable, "-c", PROGRAM, step, origin, json.dumps(cfg)]
            threads.append(threading.Thread(target=run, args=((step, origin), args, env)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    failures = []
    for (step, origin), got in results.items():
        what = f"{step}, {origin}"
        reports = got["reports"]
        if got["status"] != 3 or CRASH.search(got["err"]) or "Traceback" in got["err"]:
            failures.append(f"{what}: status {got['status']}, stderr {got['err']!r}, printed {reports}")
        by_call = {r["call"]: r for r in reports if "call" in r}
        if origin == "fork":
            forked = [r["forked_at"] for r in reports if "forked_at" in r]
            status = [r["child_status"] for r in reports if "child_status" in r]
            error = [r["error"] for r in reports if "error" in r]  # the child's, outside its calls
            if forked != [STEPS[step]] or status != [0] or error:
                failures.append(f"{what}: forked at {forked}, child's status {status}, {error}")
        for call in CALLS:
            row = f"{what}, {call}"
            r = by_call.get(call)
            if r is None:
                failures.append(f"{row}: no report")
                continue
            # A forked child is a fresh process: at no step of exit.
            at = "running" if origin == "fork" else STEPS[step]
            want = expected(step, origin)
            if r["phase"] != at or r["outcome"].startswith("pending") or want not in (None, r["outcome"]):
                failures.append(f"{row}: {r['outcome']} (its process's exit phase then: {r['phase']})")
    assert not failures, "\n".join(failures)
