"""What a callback that blocks must not hold up: hands on lines of their own and other kits,
simulated in a process of their own (tests/sim/fleet.py), driven from this one while the callback
blocks; and a fresh interpreter for a test that sets the worker count of the module's runtime."""

import asyncio
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import wait_until
from qz_device_sdk import MessageParser, MsgType, uvo, vorak

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.sim.fleet import Fleet  # noqa: E402

HANDS = 16
KITS = 16
BAUD = 1200  # see hand_fixtures.py
# How long each answer may take here: far less than the 30 s the blocked callback waits, far more
# than the 0.02-0.03 s the answers take.
LIMIT = 10.0


def in_fresh_interpreter(request):
    """True inside a fresh interpreter, where the module's runtimes are still to be built. Outside,
    runs the test alone in one, fails with its output if it failed there, and gives False."""
    if os.environ.get("QZ_FRESH_INTERPRETER") == "1":
        return True
    env = dict(os.environ, QZ_FRESH_INTERPRETER="1")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", request.node.nodeid],
                          cwd=ROOT, capture_output=True, text=True, env=env, timeout=180)
    if proc.returncode != 0:
        pytest.fail(f"in a fresh interpreter:\n{proc.stdout[-8000:]}\n{proc.stderr[-4000:]}", pytrace=False)
    return False


class Bystanders:
    """HANDS hands and KITS kits of a Fleet, opened here. The test's message-response callback
    passes what other kits answer to `heard` (on whatever thread it runs)."""

    def __init__(self, hand_ports, kit_paths):
        assert (len(hand_ports), len(kit_paths)) == (HANDS, KITS)
        self.hand_ports, self.kit_paths = hand_ports, kit_paths
        self.answers = {}  # device id -> JSON texts
        self.clients, self.kits = [], []

    def heard(self, device_id, text):
        self.answers.setdefault(device_id, []).append(text)

    async def open(self):
        self.clients = [vorak.PyModbusClient(port, BAUD, 1) for port in self.hand_ports]
        for i, path in enumerate(self.kit_paths):
            kit, parser = uvo.PyUvoDevice(path, 921600), MessageParser(f"bystander-{i}", MsgType.Uvo)
            await kit.start_data_stream(parser)
            self.kits.append((f"bystander-{i}", kit, parser))

    async def answer(self):
        """Every hand's get_device_info and every kit's answer to its get_device_info reach this
        process, each within LIMIT seconds."""
        async def hand(client):
            info = await asyncio.wait_for(client.get_device_info(1), LIMIT)
            assert info.description

        async def kit(device_id, device):
            before = len(self.answers.get(device_id, []))
            await asyncio.wait_for(device.get_device_info(), LIMIT)
            await wait_until(lambda: len(self.answers.get(device_id, [])) > before, timeout=LIMIT)
            assert '"deviceInfo"' in self.answers[device_id][-1]

        await asyncio.gather(*(hand(c) for c in self.clients), *(kit(i, k) for i, k, _ in self.kits))
