"""The simulator's own promises."""

import os
import signal
import subprocess
import sys
import tempfile
import time

from .conftest import ROOT


def test_the_private_bus_dies_with_the_process_that_made_it():
    made_then_killed = ("import os, signal; from tests.sim.ble import PrivateBus; "
                        "print(PrivateBus().process.pid, flush=True); os.kill(os.getpid(), signal.SIGKILL)")
    # Killed, the process cannot remove its bus's directory: it makes it in one of the test's own.
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([sys.executable, "-c", made_then_killed], cwd=ROOT, capture_output=True, text=True,
                             timeout=30, env=dict(os.environ, TMPDIR=tmp))
        assert out.returncode == -signal.SIGKILL
        daemon = int(out.stdout.split()[0])

        def running():
            try:
                with open(f"/proc/{daemon}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
            except FileNotFoundError:
                return False
        deadline = time.monotonic() + 5
        while running() and time.monotonic() < deadline:
            time.sleep(0.02)
        if running():
            os.kill(daemon, signal.SIGKILL)
            raise AssertionError("the bus outlived the process that made it")
