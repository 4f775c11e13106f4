"""Every BLE test runs in a process of its own with a bus daemon of its own: the central, its
listener and its callbacks are process-wide, as in a real program. The parent pytest re-runs each
test alone in a child process (QZ_BLE_SCENARIO=1), where the fixtures start the bus and BlueZ."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT))

from tests.sim.ble import Adapter, BluezMock, PrivateBus  # noqa: E402

from .ble_support import Events  # noqa: E402

CHILD = os.environ.get("QZ_BLE_SCENARIO") == "1"


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if CHILD:
        return None
    env = dict(os.environ, QZ_BLE_SCENARIO="1")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", pyfuncitem.nodeid],
                          cwd=ROOT, capture_output=True, text=True, env=env, timeout=180)
    if proc.returncode != 0:
        pytest.fail(f"in its own process:\n{proc.stdout[-8000:]}\n{proc.stderr[-4000:]}", pytrace=False)
    return True


@pytest.fixture
def bus(request):
    """A private bus standing in for the system bus (the child's only bus). Parametrized
    indirectly, it takes the rules its policy denies (PrivateBus's `deny`)."""
    if not CHILD:
        yield None
        return
    with PrivateBus(deny=getattr(request, "param", ())) as b:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = b.address
        yield b


@pytest.fixture
def start_bluez(bus):
    """start_bluez(devices, adapters=[hci0], **options) -> a BluezMock on the test's bus."""
    mocks = []

    def start(devices=(), adapters=None, **options):
        mock = BluezMock(bus.address, adapters if adapters is not None else [Adapter()], list(devices), **options)
        mocks.append(mock)
        return mock
    yield start
    for m in mocks:
        m.close()


@pytest.fixture
def events():
    return Events() if CHILD else None
