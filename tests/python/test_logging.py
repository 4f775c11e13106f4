import pytest

from conftest import VERSION, run_python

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
