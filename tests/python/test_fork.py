"""The module in forked processes: a child builds its own runtimes and bridge on first use, the
clients, streams and parsers it inherits refuse every use with a clear error (and are released there
without touching what the parent still uses), and the parent goes on undisturbed."""

import asyncio
import json
import multiprocessing
import os
import pickle
import select
import signal
import sys
import time
import traceback
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from qz_device_sdk import MessageParser, MsgType, PySerialStream, PyTcpClient, vorak  # noqa: E402
from conftest import run_python  # noqa: E402
from hand_fixtures import BAUD, sim  # noqa: E402,F401  (fixture)
from tests.sim import SimHand, V1TouchHand  # noqa: E402
from tests.sim.kit import SimKit, kit_frame, pb_uint  # noqa: E402

INHERITED = ("{} was created before this process was forked and belongs to the parent process; "
             "create a new one in this process")
INFO = "DeviceInfo { sku_type: SmallRight, serial_number: SN12345, firmware_version: V1.2.3 }"
SN_READ = "01 04 0b c2 00 0a"


def in_child(fn, timeout=60.0):
    """Runs fn() in a forked child and returns its result; a child that raises or hangs fails the
    test (a hung child is killed)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # never returns into pytest
        try:
            os.close(r)
            try:
                out = ("ok", fn())
            except BaseException:
                out = ("error", traceback.format_exc())
            with os.fdopen(w, "wb") as f:
                f.write(pickle.dumps(out))
        finally:
            os._exit(0)
    os.close(w)
    data, deadline = b"", time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                pytest.fail(f"the child did not finish within {timeout} s")
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(r)
        os.waitpid(pid, 0)
    status, value = pickle.loads(data)
    if status == "error":
        pytest.fail("the child failed:\n" + value)
    return value


def device_info(client):
    async def read():
        return (await asyncio.wait_for(client.get_device_info(1), 10)).description
    return asyncio.run(read())


def test_child_after_device_work_uses_fresh_objects_and_refuses_inherited_ones(sim):
    # Only this dict holds the parent's objects, so the child can really release them.
    held = {"client": vorak.PyModbusClient(sim.port, BAUD, 1), "parser": MessageParser("kit-1", MsgType.Uvo),
            "serial": PySerialStream(sim.port, BAUD), "tcp": PyTcpClient("127.0.0.1", 9)}
    assert device_info(held["client"]) == INFO  # the runtimes, the bridge and a line are busy
    sim.clear()

    uses = [
        ("PyModbusClient", lambda: held["client"].get_device_sn(1)),
        ("PyModbusClient", lambda: vorak.modbus_close(held["client"])),
        ("MessageParser", lambda: held["parser"].receive_data(b"\x00")),
        ("MessageParser", lambda: held["parser"].start_message_stream()),
        ("MessageParser", lambda: PySerialStream("/dev/null", 9600).start_data_stream(held["parser"])),
        ("PySerialStream", lambda: held["serial"].write_data(b"\x00")),
        ("PyTcpClient", lambda: held["tcp"].send_command(1, b"\x00")),
    ]

    def child():
        refused = []
        for _, use in uses:
            try:
                use()
                refused.append("accepted")
            except RuntimeError as e:
                refused.append(str(e))
        # Released here without their destructors: the line's descriptor stays in the parent's
        # epoll set, which the child shares.
        uses.clear()
        held.clear()
        import gc
        gc.collect()
        started = time.monotonic()
        info = device_info(vorak.PyModbusClient(sim.port, BAUD, 1))
        return refused, info, time.monotonic() - started

    refused, info, seconds = in_child(child)
    assert refused == [INHERITED.format(name) for name, _ in uses]
    assert info == INFO and seconds < 5
    # Nothing an inherited object was asked for reached the line: only the fresh client's reads.
    got = [f[:-2].hex(" ") for f in sim.requests()]
    assert got == ["01 03 03 85 00 01", SN_READ, "01 04 0b b8 00 0a"]
    # The parent's client and runtimes are untouched.
    assert device_info(held["client"]) == INFO


def test_parent_keeps_streaming_while_a_child_releases_its_copies(hooks):
    with SimKit("tcp", "127.0.0.1") as kit:
        async def main():
            held = {"parser": MessageParser("kit-1", MsgType.Uvo)}
            held["messages"] = hooks.message_stream(held["parser"])
            held["client"] = PyTcpClient(kit.host, kit.port)
            await held["client"].start_data_stream(held["parser"])

            async def frame(msg_id):
                await asyncio.wrap_future(kit.send(kit_frame(3, 1, pb_uint(1, msg_id))))
                return json.loads(await asyncio.wait_for(held["messages"].__anext__(), 10))

            assert await frame(1) == {"Uvo": {"Sensor2App": {"msgId": 1}}}

            def child():
                held.clear()
                import gc
                gc.collect()
                return True

            assert in_child(child)
            assert await frame(2) == {"Uvo": {"Sensor2App": {"msgId": 2}}}
            assert await held["client"].send_command(7, kit_frame(1, 3, pb_uint(1, 7))) == 7
            answer = json.loads(await asyncio.wait_for(held["messages"].__anext__(), 10))
            assert answer == {"Uvo": {"Sensor2App": {"msgId": 7}}}
            assert await frame(3) == {"Uvo": {"Sensor2App": {"msgId": 3}}}
            return kit.requests()

        assert asyncio.run(main()) == [(1, 3, pb_uint(1, 7))]


def pool_task(task):
    """One pool worker's talk with a simulated device, in a fresh asyncio loop of its own."""
    kind, where = task

    async def hand():
        client = vorak.PyModbusClient(where, BAUD, 1)
        return (await asyncio.wait_for(client.get_device_info(1), 10)).description

    async def kit():
        host, port, msg_id = where
        parser = MessageParser("kit-1", MsgType.Uvo)
        from qz_device_sdk import _testing
        messages = _testing.message_stream(parser)
        client = PyTcpClient(host, port)
        await client.start_data_stream(parser)
        await client.send_command(msg_id, kit_frame(1, 3, pb_uint(1, msg_id)))
        while True:  # the kit answers every connection: take this worker's answer
            got = json.loads(await asyncio.wait_for(messages.__anext__(), 10))
            if got == {"Uvo": {"Sensor2App": {"msgId": msg_id}}}:
                return msg_id

    return os.getpid(), asyncio.run(hand() if kind == "hand" else kit())


def test_pool_of_forked_workers_talks_to_simulated_devices(hooks, sim):
    assert device_info(vorak.PyModbusClient(sim.port, BAUD, 1)) == INFO
    with SimHand(V1TouchHand()) as second, SimKit("tcp", "127.0.0.1") as kit:
        # One task per hand (a line takes one master at a time); the kit serves every connection.
        tasks = [("hand", sim.port), ("hand", second.port)] + [("kit", (kit.host, kit.port, i)) for i in (11, 12)]
        with multiprocessing.get_context("fork").Pool(4) as pool:
            results = pool.map_async(pool_task, tasks).get(timeout=120)
    assert [r for _, r in results] == [INFO, INFO, 11, 12]
    assert os.getpid() not in {pid for pid, _ in results}


def test_child_exits_cleanly_while_workers_log():
    """Forks while the runtime's workers are busy handing records to Python; each child works and
    then leaves through the interpreter's normal exit (which waits for workers inside the module)."""
    code = """
        import asyncio, logging, os, sys, threading, time
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
        import qz_device_sdk
        hooks = qz_device_sdk._testing

        async def value(v):
            return await asyncio.wait_for(hooks.sleep_value(1, v), 10)

        stop = threading.Event()
        def chatter():
            async def main():
                while not stop.is_set():
                    await asyncio.gather(*[hooks.log_on_worker(4, "qz_device_sdk::testing::fork", "x")
                                           for _ in range(64)])
            asyncio.run(main())
        talker = threading.Thread(target=chatter)
        talker.start()
        time.sleep(0.2)

        def fork_rounds():
            for round in range(5):
                pid = os.fork()
                if pid == 0:
                    sys.exit(0 if asyncio.run(value(7)) == 7 else 3)  # a normal exit: atexit runs here
                deadline = time.monotonic() + 20
                while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
                    if time.monotonic() > deadline:
                        os.kill(pid, 9)
                        return f"child {round} hung"
                    time.sleep(0.01)
                if os.waitstatus_to_exitcode(done[1]) != 0:
                    return f"child {round} exited with {os.waitstatus_to_exitcode(done[1])}"
            return "ok"

        try:
            outcome = fork_rounds()
        finally:
            stop.set()
            talker.join()
        print(outcome, asyncio.run(value(8)))
    """
    done = run_python(code, timeout=150)
    assert done.returncode == 0 and done.stdout.strip() == "ok 8", done.stdout + done.stderr
