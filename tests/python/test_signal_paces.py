"""A signal that the program keeps blocked and takes late, at any pace of callbacks. Whether a thread
of the module leaves such a signal a wait must be decided by what the program does with it, not by
how often the module happens to look: a thread of the module waits for it at most once, however far
apart the answers that run callbacks come. Each program runs in an interpreter of its own, its
simulated kit in a process of its own."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from conftest import as_in_a_terminal  # noqa: E402
from tests.sim.fleet import Fleet  # noqa: E402

# The program blocks SIGUSR1 once the module is loaded. A thread of its own sends SIGUSR1 to the
# process, takes it 15 ms later with sigtimedwait, pauses 5 ms, and again; the main thread asks a
# kit for one answer after another (the request, then its message-response callback), resting the
# pace between them. A signal that reaches the handler was taken by a callback's thread, which lets
# it through (the program's mask as the module was loaded).
PACED_PROGRAM = r"""
import asyncio, json, os, signal, sys, threading, time
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, _testing, uvo

where, pace, sending, seconds = sys.argv[1], int(sys.argv[2]) / 1000, sys.argv[3] == "sent", float(sys.argv[4])
_testing.set_bridge_workers(1)  # as on a one-core board: few threads of the module to wait
stolen, stop = [], threading.Event()
signal.signal(signal.SIGUSR1, lambda *args: stolen.append(1))
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])


def sender():
    while not stop.is_set():
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.015)
        signal.sigtimedwait([signal.SIGUSR1], 0)
        time.sleep(0.005)


async def main():
    loop = asyncio.get_running_loop()
    answered = asyncio.Event()
    qz_device_sdk.set_msg_resp_callback(lambda device_id, text: loop.call_soon_threadsafe(answered.set))
    kit = uvo.PyUvoDevice(where, 921600)
    await kit.start_data_stream(MessageParser("kit", MsgType.Uvo))
    if sending:
        threading.Thread(target=sender, daemon=True).start()
    answers, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        answered.clear()
        await kit.get_device_info()
        await answered.wait()
        answers += 1
        await asyncio.sleep(pace)
    stop.set()
    return answers


answers = asyncio.run(main())
python_threads = {t.native_id for t in threading.enumerate()}
module_threads = [tid for tid in os.listdir("/proc/self/task") if int(tid) not in python_threads]
print(json.dumps({"answers": answers, "waits": _testing.signal_waits(), "module_threads": len(module_threads),
                  "stolen": len(stolen)}), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("pace_ms, sending", [
    (0, True),   # back to back
    (8, True),   # before, the first look after a send came up to 8 ms late: the signal, taken 15 ms
    (9, True),   # after its sending, counted as taken within 10 ms, and each send cost a wait
    (13, True),
    (9, False),  # nothing sent: nothing to wait for
], ids=["back-to-back", "8ms", "9ms", "13ms", "nothing-sent"])
def test_a_signal_kept_blocked_is_waited_for_once_at_any_pace(pace_ms, sending):
    with Fleet(kits=1) as fleet:
        done = subprocess.run([sys.executable, "-c", PACED_PROGRAM, fleet.kits[0], str(pace_ms),
                               "sent" if sending else "none", "3"],
                              capture_output=True, text=True, timeout=120, preexec_fn=as_in_a_terminal)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["answers"] > 0, got
    if sending:
        assert got["waits"] <= got["module_threads"], got
    else:
        assert got["waits"] == 0, got
