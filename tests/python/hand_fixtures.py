"""Fixtures for the hand tests: a simulated hand line and a client on it. Import the fixtures a
test module uses from here."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from qz_device_sdk import vorak  # noqa: E402
from tests.sim import SimHand, V1TouchHand  # noqa: E402


# A pty ignores the line rate, but the client's time limit grows with it: at 1200 bit/s a reply
# delayed by a busy machine is not turned into a retry the test did not ask for.
BAUD = 1200


@pytest.fixture
def sim():
    """A V1Touch hand at slave id 1."""
    with SimHand(V1TouchHand()) as s:
        yield s


@pytest.fixture
def client(sim):
    return vorak.PyModbusClient(sim.port, BAUD, 1)


@pytest.fixture
def firmware():
    """Sets the process's firmware type for one test; V1Touch again afterwards."""
    yield vorak.init_config
    vorak.init_config(vorak.VorakFirmwareType.V1Touch)


def frames(sim):
    """The requests the hand received, without their CRC, as hex."""
    return [f[:-2].hex(" ") for f in sim.requests()]


def records(caplog, logger, level):
    return [r.getMessage() for r in caplog.records if r.name == logger and r.levelno == level]
