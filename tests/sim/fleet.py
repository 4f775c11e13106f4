"""Many simulated devices at once, in a process of their own: hands, each alone on a line of its own,
and kits, each on a pty. Their simulators then never wait for the interpreter lock of the process
that drives them, however busy that one is.

    python -m tests.sim.fleet --hands 16 --kits 17 [--model v2]

prints one JSON line, {"hands": [port, ...], "kits": [path, ...]}, and serves until stopped
(SIGTERM, Ctrl-C, or its standard input closing). `Fleet` starts one and stops it again:

    with Fleet(hands=16, kits=17) as fleet:
        clients = [PyModbusClient(port, 1200, 1) for port in fleet.hands]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import threading
from contextlib import ExitStack
from pathlib import Path

from . import MODELS, SimHand
from .kit import SimKit
from .sim import stop_on_sigterm

ROOT = Path(__file__).resolve().parents[2]


class Fleet:
    """Runs `python -m tests.sim.fleet` for the life of the `with` block."""

    def __init__(self, hands: int = 0, kits: int = 0, model: str = "v1touch"):
        self.args = ["--hands", str(hands), "--kits", str(kits), "--model", model]
        self.hands: list[str] = []
        self.kits: list[str] = []
        self._proc: subprocess.Popen | None = None

    def __enter__(self) -> Fleet:
        self._proc = subprocess.Popen([sys.executable, "-m", "tests.sim.fleet", *self.args], cwd=ROOT,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline()
        if not line:
            self.__exit__()
            raise RuntimeError("the simulated fleet did not start")
        ports = json.loads(line)
        self.hands, self.kits = ports["hands"], ports["kits"]
        return self

    def __exit__(self, *exc) -> None:
        if self._proc:
            self._proc.stdin.close()  # its end
            try:
                self._proc.wait(20)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc = None


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.sim.fleet", description=__doc__.split("\n\n")[0])
    parser.add_argument("--hands", type=int, default=0, help="hands, each on a line of its own, slave id 1")
    parser.add_argument("--kits", type=int, default=0, help="kits, each on a pty")
    parser.add_argument("--model", choices=sorted(MODELS), default="v1touch", help="the hands' model")
    args = parser.parse_args()
    with ExitStack() as stack:
        hands = [stack.enter_context(SimHand(MODELS[args.model]())) for _ in range(args.hands)]
        kits = [stack.enter_context(SimKit("pty")) for _ in range(args.kits)]
        # Standard input closing (the driving process let go of it, or ended) stops the fleet too.
        closed = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
        stop_on_sigterm()
        print(json.dumps({"hands": [h.port for h in hands], "kits": [k.path for k in kits]}), flush=True)
        try:
            while not closed.wait(0.2):
                pass
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
