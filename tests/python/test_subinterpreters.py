"""The module serves the main interpreter only: an import in a subinterpreter fails at once with an
ImportError, before or after the main interpreter's own import, leaves nothing behind and gives the
subinterpreter no copy; the main interpreter imports and uses the module all the same. Each
CPython 3.10 or later found here runs the program, with each kind of subinterpreter it can create."""

import os
import subprocess
import textwrap

import pytest

from conftest import interpreters

REFUSED = "ImportError: qz_device_sdk cannot be imported in a subinterpreter: import it in the main interpreter"
# CPython's own refusal of a module that does not declare itself fit for isolated subinterpreters
# (3.12 and later), where it checks before the module's init function runs.
NOT_ISOLATED = "ImportError: module qz_device_sdk does not support loading in subinterpreters"
# A program still running after this long has hung.
HANG = 60

PROGRAM = r"""
import sys

order, kind = sys.argv[1:]

IN_SUB = '''
import sys
try:
    import qz_device_sdk
except ImportError as e:
    got = f"{type(e).__name__}: {e}"
else:
    got = "imported: " + qz_device_sdk.get_bytes()
if "qz_device_sdk" in sys.modules:
    got += " (left in sys.modules)"
print("sub:", got, flush=True)
'''


def import_in_subinterpreter():
    try:
        import _interpreters as interpreters  # 3.13
        sub = interpreters.create(kind)
    except ImportError:
        import _xxsubinterpreters as interpreters  # 3.10 to 3.12; `isolated` is honoured from 3.12
        sub = interpreters.create(isolated=kind == "isolated")
    failed = interpreters.run_string(sub, IN_SUB)  # 3.13 returns what was raised, the others raise it
    if failed:
        print("sub raised:", failed.formatted, flush=True)
    interpreters.destroy(sub)


def use_in_main():
    import qz_device_sdk
    print("main:", qz_device_sdk.get_bytes(), flush=True)


if order == "sub_first":
    import_in_subinterpreter()
    use_in_main()
else:
    use_in_main()
    import_in_subinterpreter()
    use_in_main()
"""

MAIN = "main: hello_python"
SUB = {f"sub: {REFUSED}"}
SUB_ISOLATED = {f"sub: {REFUSED}", f"sub: {NOT_ISOLATED}"}

# (order, kind of subinterpreter) -> what the program prints, line by line (a set: any of these).
# Before 3.12 every subinterpreter is of the legacy kind: it shares the interpreter lock and may
# load any extension module.
CASES = {
    ("sub_first", "legacy"): [SUB, MAIN],
    ("sub_first", "isolated"): [SUB_ISOLATED, MAIN],
    ("main_first", "legacy"): [MAIN, SUB, MAIN],
    ("main_first", "isolated"): [MAIN, SUB_ISOLATED, MAIN],
}


def printed_as_expected(lines, expected):
    return len(lines) == len(expected) and all(
        line in want if isinstance(want, set) else line == want for line, want in zip(lines, expected))


@pytest.mark.parametrize("order, kind", list(CASES), ids=["-".join(case) for case in CASES])
def test_subinterpreter_import_is_refused(order, kind, module_path):
    failures = []
    for version, python in sorted(interpreters().items()):
        if kind == "isolated" and version < (3, 12):
            continue  # no such kind there
        name = ".".join(map(str, version))
        try:
            proc = subprocess.run([python, "-c", textwrap.dedent(PROGRAM), order, kind], capture_output=True,
                                  text=True, timeout=HANG, env={**os.environ, "PYTHONPATH": str(module_path)})
        except subprocess.TimeoutExpired as e:
            failures.append(f"{name}: hung; printed {e.stdout!r}")
            continue
        if proc.returncode != 0 or not printed_as_expected(proc.stdout.splitlines(), CASES[order, kind]):
            failures.append(f"{name}: status {proc.returncode}, printed {proc.stdout!r}, stderr {proc.stderr[-2000:]!r}")
    assert not failures, "\n".join(failures)
