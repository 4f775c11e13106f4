"""Runs a simulated hand until interrupted and prints the port to open:

    python -m tests.sim --model v1 --slave 1 [--log-updates]

With --log-updates, each firmware update that ends prints one JSON line: its protocol, the line
speed it ran at, its outcome, the image size and the bytes each way.
"""

import argparse
import json
import sys

from . import MODELS, SimHand
from .sim import serve_until_stopped, stop_on_sigterm


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m tests.sim")
    parser.add_argument("--model", choices=sorted(MODELS), default="v1")
    parser.add_argument("--slave", type=int, action="append", help="slave id (repeat for several hands)")
    parser.add_argument("--log-updates", action="store_true", help="print a JSON line when an update ends")
    args = parser.parse_args()
    models = [MODELS[args.model](slave_id=s) for s in (args.slave or [1])]
    with SimHand(models) as sim:
        if args.log_updates:
            sim.on_update_end = lambda r: print(json.dumps({
                "protocol": r.protocol, "line_speed": r.line_speed, "outcome": r.outcome,
                "image": len(r.image) if r.image is not None else None, "bytes_in": r.bytes_in,
                "bytes_out": r.bytes_out}), flush=True)
        stop_on_sigterm()
        print(sim.port, flush=True)
        serve_until_stopped()
    return 0


if __name__ == "__main__":
    sys.exit(main())
