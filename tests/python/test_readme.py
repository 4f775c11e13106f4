"""The README as a newcomer uses it: its simulator commands, its Python blocks marked runnable and the
hand example, run from the project's environment against the simulators the README starts.

A Python block runs when the line before it is `<!-- runnable -->`, or
`<!-- runnable: TEXT <- COMMAND; ... -->`: COMMAND is one of the README's `$` simulator commands,
started from the project's root, and the words of TEXT in the block are replaced by those of the
first line it prints (its port, or address and port). The block runs in an empty directory, so it
cannot lean on the project's files.
"""

import contextlib
import os
import re
import selectors
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()

# `$ .venv/bin/python -m tests.sim...` in an indented block, and the line it is shown to print.
SIMULATORS = dict(re.findall(r"^    \$ (\.venv/bin/python -m tests\.sim\S* ?.*)\n    (\S.*)$", README, re.M))
BLOCKS = [(README.count("\n", 0, m.start()) + 3, m.group(1), m.group(2))
          for m in re.finditer(r"^<!-- runnable(?:: (.*?))? -->\n```python\n(.*?)^```$", README, re.M | re.S)]


@contextlib.contextmanager
def simulator(command):
    """Starts a README command from the project's root; yields the first line it prints. It must
    stop cleanly on SIGTERM."""
    words = shlex.split(command)
    assert words[0] == ".venv/bin/python", command
    proc = subprocess.Popen([sys.executable, *words[1:]], cwd=ROOT, stdout=subprocess.PIPE, text=True)
    try:
        line = next_line(proc.stdout, command)
        assert line, f"{command}: exited with {proc.wait(10)} before printing"
        yield line
    finally:
        proc.terminate()
        try:
            code = proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = f"none within 10 s (exit {proc.wait()} on SIGKILL)"
        proc.stdout.close()
    assert code == 0, f"{command}: exit {code} on SIGTERM"


def next_line(stream, what, seconds=30):
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        assert sel.select(timeout=seconds), f"{what}: printed nothing"
    return stream.readline().strip()


def form(line, tmp="/tmp"):
    """What a simulator's first line keeps from run to run: numbers and the bus directory vary. The
    directory is made in the temporary folder, `tmp`: the README shows /tmp, TMPDIR may name another."""
    return re.sub(r"\d+", "N", re.sub(re.escape(tmp) + r"/qz-bus-\w+", "TMP/qz-bus-*", line))


def test_the_readme_was_read():
    assert len(SIMULATORS) >= 4 and len(BLOCKS) >= 5, (SIMULATORS, [line for line, _, _ in BLOCKS])


@pytest.mark.parametrize("command", SIMULATORS)
def test_simulator_prints_what_the_readme_shows(command):
    with simulator(command) as line:
        assert form(line, tempfile.gettempdir()) == form(SIMULATORS[command])


@pytest.mark.parametrize("marker, code", [pytest.param(marker, code, id=f"line{line}") for line, marker, code in BLOCKS])
def test_runnable_block(marker, code, tmp_path):
    proc = run_block(marker, code, tmp_path)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]


def test_the_recipe_that_silences_the_console_writer(tmp_path):
    """Without its two lines the block does print the writer's line, so their effect is shown."""
    [(marker, code)] = [(marker, code) for _, marker, code in BLOCKS if "os.devnull" in code]
    recipe = [line for line in code.splitlines() if line.startswith(("sys.stdout =", "os.dup2("))]
    assert len(recipe) == 2, code
    quiet = run_block(marker, code, tmp_path)
    loud = run_block(marker, "\n".join(line for line in code.splitlines() if line not in recipe), tmp_path)
    for proc in quiet, loud:
        assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert "runtime started with" in loud.stdout, loud.stdout
    assert "runtime started with" not in quiet.stdout, quiet.stdout
    assert quiet.stdout.splitlines() == [line for line in loud.stdout.splitlines() if "runtime started" not in line]


def run_block(marker, code, tmp_path):
    with contextlib.ExitStack() as stack:
        for pair in (marker or "").split(";"):
            if not pair.strip():
                continue
            text, command = (part.strip() for part in pair.split("<-"))
            assert command in SIMULATORS, f"{command!r} is not a simulator the README starts"
            real = stack.enter_context(simulator(command)).split()
            assert len(real) == len(text.split()), (text, real)
            for shown, value in zip(text.split(), real):
                assert shown in code, f"{shown!r} is not in the block"
                code = code.replace(shown, value)
        (tmp_path / "block.py").write_text(code)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        proc = subprocess.run([sys.executable, "block.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=60)
    return proc


def test_the_fault_snippet_fails_the_updates_it_says_and_completes_the_next():
    """The `sh` snippet's hand and the firmware-update example run as the README shows, with the
    outcomes it gives for each run."""
    snippet = re.search(r"^```sh\n\.venv/bin/python - <<'EOF'\n(.*?)^EOF\n```$", README, re.M | re.S).group(1)
    shown = re.search(r"^    \$ (\.venv/bin/python examples/dfu\.py (\S+) .*)$", README, re.M)
    hand = subprocess.Popen([sys.executable, "-"], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        hand.stdin.write(snippet)
        hand.stdin.close()
        port = next_line(hand.stdout, "the snippet")
        assert port.startswith("/dev/pts/"), port
        words = shlex.split(shown.group(1).replace(shown.group(2), port))
        for code, printed, outcome in [(1, "update Aborted", "bootloader bad_crc"),
                                       (1, "update Aborted", "bootloader silent"),
                                       (0, "update Completed", "bootloader completed")]:
            run = subprocess.run([sys.executable, *words[1:]], cwd=ROOT, capture_output=True, text=True, timeout=60)
            assert (run.returncode, printed in run.stdout) == (code, True), run.stdout[-2000:] + run.stderr[-2000:]
            assert next_line(hand.stdout, "the snippet") == outcome
    finally:
        hand.terminate()
        assert hand.wait(10) == 0
        hand.stdout.close()


@pytest.mark.parametrize("model, fw_type", [("v1", "V1Standard"), ("v1touch", "V1Touch"), ("v2", "V2Standard")])
def test_the_hand_example_runs_against_each_model_with_its_firmware_type(model, fw_type):
    with simulator(f".venv/bin/python -m tests.sim --model {model} --slave 1") as port:
        proc = subprocess.run([sys.executable, str(ROOT / "examples" / "hand.py"), port, "1", "--firmware-type", fw_type],
                              capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert "playing ActionSequenceId.CustomGesture1" in proc.stdout, proc.stdout
