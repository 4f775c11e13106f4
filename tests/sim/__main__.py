"""Runs a simulated hand until interrupted and prints the port to open:

    python -m tests.sim --model v1 --slave 1
"""

import argparse
import signal
import sys

from . import MODELS, SimHand


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.sim")
    parser.add_argument("--model", choices=sorted(MODELS), default="v1")
    parser.add_argument("--slave", type=int, action="append", help="slave id (repeat for several hands)")
    args = parser.parse_args()
    models = [MODELS[args.model](slave_id=s) for s in (args.slave or [1])]
    with SimHand(models) as sim:
        print(sim.port, flush=True)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
