import re
import signal
from pathlib import Path

import pytest

from conftest import VERSION, run_python

ROOT = Path(__file__).resolve().parents[2]

COLLECT = """
    import logging
    records = []
    class Collect(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.levelno, record.getMessage(), record.pathname))
    logging.getLogger().addHandler(Collect())
"""


def test_import_emits_only_the_version_record():
    proc = run_python(COLLECT + """
    logging.getLogger().setLevel(5)
    import qz_device_sdk
    for r in records: print(r)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, lines
    name, level, message, path = eval(lines[0])
    assert (name, level, message) == ("qz_device_sdk.python.py_mod", 20, f"qz_device_sdk version: {VERSION}")
    assert path.endswith("py_mod.cpp")


def test_levels_are_cached_at_the_first_record():
    proc = run_python(COLLECT + """
    logging.getLogger().setLevel(logging.DEBUG)
    logging.getLogger("qz_device_sdk.vorak.api").setLevel(logging.WARNING)
    import qz_device_sdk
    log = qz_device_sdk._testing.log_record
    log(3, "qz_device_sdk::vorak::api", "dropped")             # caches WARNING
    logging.getLogger("qz_device_sdk.vorak.api").setLevel(logging.DEBUG)
    log(3, "qz_device_sdk::vorak::api", "still dropped")
    log(2, "qz_device_sdk::vorak::api", "warned")
    log(4, "qz_device_sdk::vorak::other", "debug passes")      # caches DEBUG
    logging.getLogger("qz_device_sdk.vorak.other").setLevel(logging.ERROR)
    log(3, "qz_device_sdk::vorak::other", "info now refused by Python")
    log(5, "qz_device_sdk::vorak::other", "trace never")
    for r in records[1:]: print(r[:3])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "('qz_device_sdk.vorak.api', 30, 'warned')",
        "('qz_device_sdk.vorak.other', 10, 'debug passes')",
    ]


def test_failing_handler_never_fails_the_statement():
    proc = run_python("""
    import logging
    class Broken(logging.Handler):
        def emit(self, record):
            raise ValueError("handler failed")
    logging.getLogger().addHandler(Broken())
    logging.getLogger().setLevel(logging.DEBUG)
    logging.raiseExceptions = False
    import qz_device_sdk
    qz_device_sdk._testing.log_record(3, "qz_device_sdk::x", "hello")
    print("survived")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "survived"


def test_records_from_worker_threads(hooks, caplog):
    import asyncio
    caplog.set_level("INFO", logger="qz_device_sdk.testing.worker")

    async def main():
        await asyncio.gather(*[hooks.log_on_worker(3, "qz_device_sdk::testing::worker", f"r{i}") for i in range(50)])

    asyncio.run(main())
    got = sorted(r.getMessage() for r in caplog.records if r.name == "qz_device_sdk.testing.worker")
    assert got == sorted(f"r{i}" for i in range(50))


@pytest.mark.parametrize("no_color, coloured", [
    pytest.param(None, True, id="unset"),
    pytest.param("", True, id="empty"),
    pytest.param("1", False, id="set"),
])
def test_console_writer_colours(no_color, coloured):
    proc = run_python(COLLECT + """
    logging.getLogger().setLevel(logging.INFO)
    import asyncio, sys, qz_device_sdk
    t = qz_device_sdk._testing
    t.init_console()
    t.init_console()
    async def first_awaitable():  # builds the runtime: a diagnostic event
        await t.noop()
    asyncio.run(first_awaitable())
    sys.stdout.flush()
    print([r[:3] for r in records if r[0] == "qz_device_sdk.utils.logging_desktop"])
    """, env={"NO_COLOR": no_color})
    assert proc.returncode == 0, proc.stderr
    assert "runtime started" in proc.stdout
    assert ("\x1b[" in proc.stdout) == coloured
    assert proc.stdout.splitlines()[-1] == str(
        [("qz_device_sdk.utils.logging_desktop", 20, f"qz_device_sdk version: {VERSION}")] * 2)


@pytest.mark.parametrize("filter_raises", [pytest.param(False, id="record_handled"),
                                           pytest.param(True, id="filter_raises")])
def test_pending_python_error_survives_a_record(hooks, caplog, filter_raises):
    import logging
    name = f"qz_device_sdk.testing.pending.{int(filter_raises)}"
    caplog.set_level("INFO", logger=name)

    def refuse(record):
        raise KeyError("filter failed")

    logger = logging.getLogger(name)
    if filter_raises:
        logger.addFilter(refuse)
    try:
        with pytest.raises(ValueError, match="^pending$") as info:
            hooks.log_with_pending_error(name.replace(".", "::"), "while an error is pending")
    finally:
        logger.removeFilter(refuse)
    assert info.value.__context__ is None
    got = [r.getMessage() for r in caplog.records if r.name == name]
    assert got == ([] if filter_raises else ["while an error is pending"])


def test_logger_that_cannot_say_whether_it_is_enabled(hooks, caplog):
    import logging
    name = "qz_device_sdk.testing.undecided"
    caplog.set_level("DEBUG")
    calls = []

    def is_enabled_for(level):
        try:
            len(calls)  # any call of a builtin fails while an exception is left pending
        except SystemError:
            calls.append("called with an exception pending")
            raise
        calls.append(level)
        if len(calls) == 1:
            raise RuntimeError("cannot tell")
        return level >= logging.INFO

    logging.getLogger(name).isEnabledFor = is_enabled_for
    hooks.log_record(3, name.replace(".", "::"), "dropped: the logger failed to say")
    hooks.log_record(3, name.replace(".", "::"), "passed")
    assert calls == [logging.INFO, 5, logging.DEBUG, logging.INFO, logging.INFO]
    assert [r.getMessage() for r in caplog.records if r.name == name] == ["passed"]


def test_logging_that_cannot_be_imported_fails_the_import():
    proc = run_python("""
    import sys
    sys.modules["logging"] = None
    try:
        import qz_device_sdk
    except BaseException as e:
        print(isinstance(e, Exception), str(e).split(": ")[0])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["False Failed to initialize python logging"]


def test_a_record_made_under_a_lock_stops_a_test_build(hooks):
    """A record made while one of the module's mutexes is held would go to Python's logging, which
    takes the interpreter lock, while a thread holding that lock may wait for the mutex. A build with
    the test hooks refuses such a record loudly: the process stops, naming it."""
    proc = run_python("""
    import qz_device_sdk
    qz_device_sdk._testing.log_under_a_lock("qz_device_sdk::testing::locked", "made under a lock")
    print("went on")
    """)
    assert proc.returncode == -signal.SIGABRT, proc.stdout
    assert "went on" not in proc.stdout
    assert re.search(r"qz_device_sdk: a log record made while 1 of the module's mutexes are held, at \S+hooks\.cpp:\d+ "
                     r"\[qz_device_sdk::testing::locked\] made under a lock", proc.stderr), proc.stderr


def test_clients_made_at_once_on_an_updating_port_with_debug_records(hooks):
    """With Debug records on, a client opened on a port that a firmware update holds writes "its
    settings wait for the firmware update on it to end". A thread awaiting modbus_open on the port
    and the main thread constructing PyModbusClient on it, again and again while the update runs:
    the constructor holds the interpreter lock while it takes the port's settings lock, so a record
    made under that lock would hang the process for good. It ends, and so does the update."""
    proc = run_python(f"""
    import asyncio, logging, os, sys, tempfile, threading, time
    sys.path.insert(0, {str(ROOT)!r})
    waits = []
    class Count(logging.Handler):
        def emit(self, record):
            if "its settings wait for the firmware update" in record.getMessage():
                waits.append(threading.get_ident())
    logging.getLogger().addHandler(Count())
    logging.getLogger().setLevel(logging.DEBUG)
    from qz_device_sdk import vorak
    from tests.sim import DfuFault, SimHand, V1Hand, ota_file
    vorak.init_config(vorak.VorakFirmwareType.V1Standard)
    path = os.path.join(tempfile.mkdtemp(), "fw.bin")
    with open(path, "wb") as f:
        f.write(ota_file(os.urandom(40 * 499)))

    async def main(port):
        states, ended = [], asyncio.Event()
        loop = asyncio.get_running_loop()
        def state(slave, value):
            states.append(value)
            if value in (4, 5):
                loop.call_soon_threadsafe(ended.set)
        await vorak.PyModbusClient(port, 1200, 1).start_dfu(1, path, 0, state, lambda slave, fraction: None)
        stop, opened = threading.Event(), []
        def opener():
            async def again():
                while not stop.is_set():
                    opened.append(await vorak.modbus_open(port, vorak.Baudrate.Baud19200, 1))
                    opened.clear()
            asyncio.run(again())
        thread = threading.Thread(target=opener)
        thread.start()
        made, until = 0, time.monotonic() + 1.5
        while time.monotonic() < until:
            vorak.PyModbusClient(port, 19200, 1)
            made += 1
        stop.set()
        thread.join()
        await asyncio.wait_for(ended.wait(), 30)
        print(made, len(set(waits)) > 1, states[-1])

    with SimHand(V1Hand()) as hand:
        hand.inject_dfu(DfuFault.slow(0.05))
        asyncio.run(main(hand.port))
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    made, both_threads, state = proc.stdout.splitlines()[-1].split()
    assert int(made) > 100 and both_threads == "True" and state == "4"


INTERRUPTING_HANDLERS = {
    # Ctrl-C while a handler of the call's record runs: the program's SIGINT handler raises there.
    "ctrl_c_in_a_handler": ("""
    class Handler(logging.Handler):
        def emit(self, record):
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(2)
    """, "vorak.init_config(vorak.VorakFirmwareType.V2Standard)", "KeyboardInterrupt"),
    "sys_exit_in_a_handler": ("""
    class Handler(logging.Handler):
        def emit(self, record):
            sys.exit(4)
    """, "vorak.init_config(vorak.VorakFirmwareType.V2Standard)", "SystemExit 4"),
    # A method of the program's loop that the module calls (after a completion) is interrupted.
    "ctrl_c_in_a_loop_method": ("""
    class Loop(asyncio.SelectorEventLoop):
        def call_later(self, *args, **kwargs):
            raise KeyboardInterrupt
    """, "Loop().run_until_complete(noop())", "KeyboardInterrupt"),
}


@pytest.mark.parametrize("name", INTERRUPTING_HANDLERS)
def test_an_interruption_in_the_programs_python_reaches_the_call(name):
    """A KeyboardInterrupt or SystemExit that the program's Python raises while a call of the module
    runs it on the program's thread (a logging handler of the call's record, a method of its loop)
    reaches that call's caller, as it would from `logging` or asyncio; it used to be cleared, and
    the program carried on as if no Ctrl-C had come."""
    handler, call, outcome = INTERRUPTING_HANDLERS[name]
    proc = run_python(f"""
    import asyncio, logging, os, signal, sys, time
    from qz_device_sdk import _testing, vorak
    {handler.strip()}
    if "Handler" in globals():
        logging.getLogger().addHandler(Handler())
        logging.getLogger().setLevel(logging.DEBUG)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # however the test run was started
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])


    async def noop():
        await _testing.noop()


    try:
        {call}
        print("carried on")
    except (KeyboardInterrupt, SystemExit) as e:
        print(type(e).__name__, *e.args)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == outcome


def test_an_interruption_in_a_handler_on_a_module_thread_is_one_error_record(hooks, caplog):
    """On a thread of the module's, which has no caller, a handler's SystemExit is told as a
    callback's error is, by one Error record, and the module goes on."""
    import asyncio
    import logging
    name = "qz_device_sdk.testing.exiting"
    caplog.set_level("INFO")

    class Exiting(logging.Handler):
        def emit(self, record):
            if record.name == name:
                raise SystemExit(4)

    async def log_twice():
        for message in ("first", "second"):
            await hooks.log_on_worker(3, name.replace(".", "::"), message)

    handler = Exiting()
    logging.getLogger().addHandler(handler)
    try:
        asyncio.run(log_twice())
    finally:
        logging.getLogger().removeHandler(handler)
    errors = [r.getMessage() for r in caplog.records if r.name == "qz_device_sdk.python.log_bridge"]
    assert len(errors) == 2, errors
    assert all(e.startswith("Error calling a logging handler: PyErr { type: <class 'SystemExit'>, value: "
                            "SystemExit(4), traceback: Some(") for e in errors), errors
