import asyncio
import gc
import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import logging

import pytest

# The module caches each log target's level at its first record, for the life of the process:
# let every record through before the import so tests can capture them.
logging.getLogger("qz_device_sdk").setLevel(logging.DEBUG)

import qz_device_sdk  # noqa: E402

# The release number, read where it is written (tests never spell it out).
VERSION = re.search(r'^#define QZ_VERSION "([^"]+)"$',
                    (Path(__file__).resolve().parents[2] / "src" / "utils" / "version.h").read_text(), re.M).group(1)


@pytest.fixture(autouse=True)
def _no_collector_pauses():
    """The simulated devices run on threads of this process and must answer within the hand's
    50 ms limit; a cyclic garbage collection holds the interpreter lock for tens of ms. Collect
    between tests instead of during them."""
    gc.disable()
    yield
    gc.enable()


@pytest.fixture(scope="session")
def hooks():
    """The test-only native hooks (the module must be built with QZ_TEST_HOOKS). Where the hooks are
    required (scripts/test, CI), a module without them fails these tests instead of skipping them."""
    if not hasattr(qz_device_sdk, "_testing"):
        if os.environ.get("QZ_REQUIRE_TEST_HOOKS") or os.environ.get("CI"):
            pytest.fail("module built without test hooks (QZ_TEST_HOOKS)")
        pytest.skip("module built without test hooks")
    return qz_device_sdk._testing


@pytest.fixture
def responses(hooks):
    """The (device id, JSON text) pairs the message-response callback receives."""
    got = []
    qz_device_sdk.set_msg_resp_callback(lambda device_id, text: got.append((device_id, text)))
    yield got
    hooks.clear_msg_resp_callback()


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter; returns the completed process. An env value of None
    removes that variable."""
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


# What a crashed test program leaves on stderr, and what a device call refused at exit raises.
CRASH = re.compile(r"Fatal Python error|terminate called|Segmentation fault|Aborted|core dumped|exception not rethrown")
EXITING = "RuntimeError: the interpreter is exiting: qz_device_sdk makes no device call any more"


def as_in_a_terminal():
    """A child's preexec_fn: the program as Ctrl-C and `kill` find it in a terminal, whatever this
    run inherited. A run started in the background (`cmd &` in a script), by nohup or by some CI
    runners ignores SIGINT, and so does every process below it; Python handles SIGINT only if it
    starts at its default. SIGINT and SIGTERM at their defaults, nothing blocked, no core file."""
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


async def wait_until(condition, timeout=10.0):
    """Polls `condition` until it holds; fails the test after `timeout` seconds."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "timed out"
        await asyncio.sleep(0.005)


def records(caplog, logger, level=None):
    """The messages of `logger`'s captured records (of one level name, or all)."""
    return [r.getMessage() for r in caplog.records if r.name == logger and (level is None or r.levelname == level)]


def interpreters():
    """This one, and one of each other CPython 3.10 or later found here (pyenv, PATH)."""
    found = {sys.version_info[:2]: sys.executable}
    roots = {os.environ.get("PYENV_ROOT", ""), os.path.expanduser("~/.pyenv")} - {""}
    candidates = [p for root in roots for p in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")))]
    candidates += [shutil.which(f"python3.{minor}") for minor in range(10, 20)]
    for path in filter(None, candidates):
        try:
            out = subprocess.run([path, "-c", "import sys; print(*sys.version_info[:2])"], capture_output=True,
                                 text=True, timeout=30).stdout.split()
        except (OSError, subprocess.SubprocessError):
            continue
        version = tuple(map(int, out)) if len(out) == 2 else None
        if version and version >= (3, 10):
            found.setdefault(version, path)
    return found


@pytest.fixture
def module_path(tmp_path):
    """A directory holding only this module, for the other interpreters."""
    link = tmp_path / "module" / Path(qz_device_sdk.__file__).name
    link.parent.mkdir()
    link.symlink_to(qz_device_sdk.__file__)
    return link.parent
