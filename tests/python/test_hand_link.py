"""The hand's Modbus link through PyModbusClient, against the simulated hand: frames on the wire,
results, faults on the line, queueing and cancellation, arguments, opening and closing."""

import asyncio
import gc
import logging
import os
import sys
import threading
import time

import pytest

import qz_device_sdk
from qz_device_sdk import vorak
from hand_fixtures import BAUD, client, firmware, frames, records, sim  # noqa: F401  (fixtures)
from tests.sim import Fault, PymodbusSlave, SimHand, V1Hand, V1TouchHand, V2Hand, text_words

B, S = vorak.Baudrate, vorak.SkuType
CTX = "qz_device_sdk.modbus.modbus_ctx"
CLIENT = "qz_device_sdk.python.vorak.modbus_client"
SKU_READ, SN_READ, FW_READ = "01 03 03 85 00 01", "01 04 0b c2 00 0a", "01 04 0b b8 00 0a"
REBOOT = "01 06 03 f1 00 01"


def set_holding(address, value):
    return lambda hand: hand.holding.__setitem__(address, value)


def sn_write(text, words=10):
    data = b"".join(w.to_bytes(2, "big") for w in text_words(text.encode(), words))
    return f"01 10 03 98 00 {words:02x} {2 * words:02x} " + data.hex(" ")


@pytest.mark.parametrize("call, setup, wire, check", [
    pytest.param(lambda c: c.get_device_info(1), None, [SKU_READ, SN_READ, FW_READ],
                 lambda r: r.description == "DeviceInfo { sku_type: SmallRight, serial_number: SN12345, "
                                            "firmware_version: V1.2.3 }", id="device_info"),
    pytest.param(lambda c: c.get_device_sn(1), None, [SN_READ], lambda r: r == "SN12345", id="device_sn"),
    pytest.param(lambda c: c.get_device_fw_version(1), None, [FW_READ], lambda r: r == "V1.2.3", id="fw_version"),
    pytest.param(lambda c: c.get_sku_type(1), set_holding(901, 0x0204), [SKU_READ],
                 lambda r: r == S.SmallLeft and r is not S.SmallLeft and type(r) is S, id="sku_type"),
    pytest.param(lambda c: c.get_serialport_cfg(1),
                 lambda h: (h.holding.__setitem__(1001, 1), h.holding.__setitem__(1000, 0x0105)),
                 ["01 03 03 e9 00 01", "01 03 03 e8 00 01"],
                 lambda r: (r.slave_id, r.baudrate) == (5, B.Baud57600), id="serialport_cfg"),
    pytest.param(lambda c: c.get_serialport_baudrate(1), set_holding(1001, 3), ["01 03 03 e9 00 01"],
                 lambda r: r == B.Baud460800, id="serialport_baudrate"),
    pytest.param(lambda c: c.get_voltage(1), None, ["01 04 07 e8 00 01"], lambda r: r == 3712, id="voltage"),
    pytest.param(lambda c: c.reboot(1), None, [REBOOT], lambda r: r == (), id="reboot"),
    pytest.param(lambda c: c.set_serialport_baudrate(1, B.Baud460800), None, ["01 06 03 e9 00 03", REBOOT],
                 lambda r: r == (), id="set_serialport_baudrate"),
    pytest.param(lambda c: c.set_slave_id(1, 7), None, ["01 06 03 e8 00 07", REBOOT], lambda r: r == (),
                 id="set_slave_id"),
    pytest.param(lambda c: c.factory_set_sku_type(1, S.SmallLeft), None, ["01 06 03 85 00 04"], lambda r: r == (),
                 id="factory_sku_type"),
    pytest.param(lambda c: c.factory_set_device_sn(1, "ABC"), None, [sn_write("ABC")], lambda r: r == (),
                 id="factory_sn"),
    pytest.param(lambda c: c.factory_set_device_sn(1, "x" * 21), None, [sn_write("x" * 21, 11)], lambda r: r == (),
                 id="factory_sn_21_bytes"),
])
async def test_operation_frames_and_result(sim, client, call, setup, wire, check):
    if setup:
        setup(sim.models[0])
    result = await call(client)
    assert check(result), result
    assert frames(sim) == wire


async def test_settings_apply_after_the_reboot(sim, client):
    await client.set_slave_id(1, 7)
    assert sim.models[0].reboots == 1
    await client.factory_set_device_sn(7, "QA-0042")
    assert await client.get_device_sn(7) == "QA-0042"
    with pytest.raises(RuntimeError, match="failed after 3 attempts"):
        await client.get_device_sn(1)  # nobody answers at the old address


SKU = "read_holding_registers(address: 901, count: 1)"


@pytest.mark.parametrize("faults, call, wire, outcome, warns", [
    pytest.param([Fault.silence()] * 3, lambda c: c.get_sku_type(1), [SKU_READ] * 3,
                 RuntimeError(f"Error getting sku type: {SKU} failed after 3 attempts"),
                 [f"{SKU} timeout, retry {i}/3" for i in range(3)], id="silence"),
    pytest.param([Fault.garbage()], lambda c: c.get_sku_type(1), [SKU_READ], S.SmallRight, [], id="garbage_prefix"),
    pytest.param([Fault.truncated()], lambda c: c.get_sku_type(1), [SKU_READ] * 2, S.SmallRight,
                 [f"{SKU} timeout, retry 0/3"], id="truncated"),
    pytest.param([Fault.exception(3)], lambda c: c.get_sku_type(1), [SKU_READ] * 2, S.SmallRight,
                 [f"{SKU} failed with exception: IllegalDataValue, retry 0/3"], id="exception_on_03_retried"),
    pytest.param([Fault.exception(2)], lambda c: c.factory_set_device_sn(1, "ABC"), [sn_write("ABC")],
                 RuntimeError("Error setting sn: Illegal data address"),
                 ["write_multiple_registers(address: 920, data: [16706, 17152, 0, 0, 0, 0, 0, 0, 0, 0]) failed with "
                  "exception: IllegalDataAddress, retry 0/3"], id="exception_on_16_not_retried"),
    pytest.param([Fault.silence()], lambda c: c.reboot(1), [REBOOT], (), [], id="reboot_without_answer"),
])
async def test_line_faults(sim, client, caplog, faults, call, wire, outcome, warns):
    caplog.set_level(logging.DEBUG)
    sim.inject(*faults)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as info:
            await call(client)
        assert info.value.args == outcome.args
        assert records(caplog, CLIENT, logging.INFO) == list(outcome.args)
    else:
        assert await call(client) == outcome
    assert frames(sim) == wire
    assert records(caplog, CTX, logging.WARNING) == warns


async def test_late_reply_is_not_taken_for_the_next_request(sim, client, caplog):
    caplog.set_level(logging.DEBUG)
    sim.processing = 0.01
    sim.models[0].holding[1001] = 2
    # Past the first attempt's limit (175 ms at 1200 bit/s), well inside the retry's.
    sim.inject(Fault.late(0.25))
    assert await client.get_sku_type(1) == S.SmallRight
    # Same frame shape, other register: it must get its own reply, not the retry's.
    assert await client.get_serialport_baudrate(1) == B.Baud19200
    assert records(caplog, CTX, logging.WARNING) == [f"{SKU} timeout, retry 0/3"]


async def test_cancelled_call_logs_no_retry_and_keeps_the_line_in_step(sim, client, caplog):
    caplog.set_level(logging.DEBUG)
    sim.processing = 0.03
    sim.models[0].holding[1001] = 2
    pending = client.get_sku_type(1)
    while not sim.requests():  # cancelled while its reply is on the way
        await asyncio.sleep(0.001)
    assert pending.cancel()  # it was still waiting: the cancel reached the operation
    # The SKU reply still on its way must not be taken for this one (SKU 3 would read as Baud460800).
    assert await client.get_serialport_baudrate(1) == B.Baud19200
    assert records(caplog, CTX, logging.WARNING) == []
    assert frames(sim) == [SKU_READ, "01 03 03 e9 00 01"]


async def test_calls_from_many_tasks_never_interleave():
    with SimHand([V1TouchHand(slave_id=i) for i in range(1, 7)], processing=0.002) as line:
        c = vorak.PyModbusClient(line.port, BAUD, 1)
        infos = await asyncio.gather(*(c.get_device_info(i) for i in range(1, 7)))
        assert all(i.serial_number == "SN12345" for i in infos)
        sent = line.requests()
        assert len(sent) == 18
        groups = [sent[i:i + 3] for i in range(0, 18, 3)]
        assert all(len({f[0] for f in g}) == 1 for g in groups)
        assert sorted(g[0][0] for g in groups) == list(range(1, 7))


async def test_calls_keep_their_order_around_modbus_close(sim):
    # Each round: a call made before the close completes, one made after it fails at once.
    for _ in range(150):
        c = vorak.PyModbusClient(sim.port, BAUD, 1)
        before, close, after = c.get_voltage(1), vorak.modbus_close(c), c.get_voltage(1)
        assert await before == 3712
        assert await close == ()
        with pytest.raises(RuntimeError, match=f"^Error getting voltage level: serial port {sim.port} is closed$"):
            await after
    assert len(sim.requests()) == 150


async def test_two_clients_on_one_port_share_the_line():
    # Same request shape, other registers: an answer taken by the wrong client shows as a wrong value.
    with SimHand(V1Hand(serial_number="SN-A", fw_version="FW-B")) as line:
        a, b = vorak.PyModbusClient(line.port, BAUD, 1), vorak.PyModbusClient(line.port, BAUD, 1)
        calls = [c.get_device_sn(1) if c is a else c.get_device_fw_version(1) for _ in range(300) for c in (a, b)]
        got = await asyncio.gather(*calls)
        assert got == ["SN-A", "FW-B"] * 300
        assert await vorak.modbus_close(a) == ()
        assert await b.get_device_sn(1) == "SN-A"  # the other client keeps the port


async def test_cancel_while_queued_sends_nothing():
    with SimHand([V1TouchHand(slave_id=i) for i in (1, 2, 3)]) as line:
        c = vorak.PyModbusClient(line.port, BAUD, 1)
        line.inject(Fault.late(0.1))
        first = c.get_device_sn(1)
        while not line.requests():  # the first call holds the client
            await asyncio.sleep(0.001)
        queued = c.get_device_sn(2)
        third = c.get_device_sn(3)
        await asyncio.sleep(0.01)
        queued.cancel()
        assert await first == "SN12345"
        assert await third == "SN12345"
        assert queued.cancelled()
        assert all(f[0] != 2 for f in line.requests())


async def test_two_clients_on_two_ports_run_in_parallel():
    with SimHand(V1Hand()) as a, SimHand(V1Hand()) as b:
        b_asked = threading.Event()
        overlapped = []
        b.on_request = lambda _frame: b_asked.set()
        # A answers once B has been asked meanwhile, or gives up after 2 s.
        a.on_request = lambda _frame: overlapped.append(b_asked.wait(2))
        ca, cb = vorak.PyModbusClient(a.port, BAUD, 1), vorak.PyModbusClient(b.port, BAUD, 1)
        fa = ca.get_device_sn(1)
        assert await cb.get_device_sn(1) == "SN12345"
        assert await fa == "SN12345"
        assert overlapped[0] is True


async def test_calls_take_the_line_in_the_order_they_were_made(sim, client, hooks):
    # The second call waits for the line's worker, which is busy; the line itself is free again
    # before the worker starts it, and the third call must still come after it.
    for _ in range(5):
        first = client.get_voltage(1)
        hooks.stall_line_worker(client, 100)
        second = client.get_serialport_cfg(1)
        assert await first == 3712
        third = client.get_sku_type(1)
        await asyncio.gather(second, third)
    assert frames(sim) == ["01 04 07 e8 00 01", "01 03 03 e9 00 01", "01 03 03 e8 00 01", SKU_READ] * 5


async def test_a_reply_that_came_in_time_is_taken_by_a_loop_held_up_past_the_limit(sim, client, caplog):
    caplog.set_level(logging.DEBUG)
    pending = client.get_sku_type(1)
    time.sleep(0.5)  # nothing runs on the loop for well over the attempt's limit (175 ms at 1200 bit/s)
    assert await pending == S.SmallRight
    assert records(caplog, CTX, logging.WARNING) == []
    assert frames(sim) == [SKU_READ]


class FutureThatCannotSay(asyncio.Future):
    def cancelled(self):
        raise RuntimeError("cannot say")


def refuse_timers(loop):
    def call_later(*args, **kwargs):
        raise RuntimeError("no timers")
    return "call_later", call_later


def refuse_cancelled(loop):
    return "create_future", lambda: FutureThatCannotSay(loop=loop)


@pytest.mark.parametrize("refuse, faults, warns, error, times", [
    # Without a timer the exchange still ends when its reply comes.
    pytest.param(refuse_timers, [], [], ("Failed to schedule the time limit of hand requests: ", "no timers"), 1,
                 id="call_later_raises"),
    # Asked before the Warn record of a failed attempt and before its retry: an error counts as not
    # cancelled.
    pytest.param(refuse_cancelled, [Fault.exception(3)], [f"{SKU} failed with exception: IllegalDataValue, retry 0/3"],
                 ("Failed to ask whether a hand call was cancelled: ", "cannot say"), 2, id="cancelled_raises"),
])
async def test_a_python_error_in_a_loop_callback_is_an_error_record_not_stderr(sim, client, caplog, capfd, monkeypatch,
                                                                             refuse, faults, warns, error, times):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(sys, "last_value", None, raising=False)
    capfd.readouterr()
    monkeypatch.setattr(asyncio.get_running_loop(), *refuse(asyncio.get_running_loop()))
    sim.inject(*faults)
    assert await client.get_sku_type(1) == S.SmallRight
    assert records(caplog, CTX, logging.WARNING) == warns
    prefix, message = error
    texts = records(caplog, "qz_device_sdk.python.vorak.line_call", logging.ERROR)
    assert len(texts) == times
    for text in texts:
        assert text.startswith(f"{prefix}PyErr {{ type: <class 'RuntimeError'>, value: RuntimeError('{message}'), "
                               "traceback: Some(")
    assert capfd.readouterr().err == ""
    assert sys.last_value is None  # as the interactive prompt's failure would leave it


def test_a_loop_closed_during_a_call_leaves_the_line_to_the_next(sim):
    c = vorak.PyModbusClient(sim.port, BAUD, 1)
    sim.models[0].holding[1001] = 2
    sim.inject(Fault.silence())

    async def start():
        return c.get_sku_type(1)

    loop = asyncio.new_event_loop()
    abandoned = loop.run_until_complete(start())
    loop.close()

    async def next_call():
        return await asyncio.wait_for(c.get_serialport_baudrate(1), 5)

    assert asyncio.run(next_call()) == B.Baud19200
    assert not abandoned.done()
    assert frames(sim) == [SKU_READ, "01 03 03 e9 00 01"]


def run_and_drop(call):
    """A thread runs a loop of its own until the call is made and ends: the loop is neither closed
    nor run again."""
    made = []

    def thread():
        loop = asyncio.new_event_loop()

        async def make():
            made = call()
            # The loop ends with this step: the iteration that run_until_complete would run after
            # it could read the answer and complete the future, as a loop that runs does.
            asyncio.get_running_loop().stop()
            return made

        made.append(loop.run_until_complete(make()))

    t = threading.Thread(target=thread)
    t.start()
    t.join()
    return made[0]


def leave_a_task_behind(call):
    """A short run_until_complete whose task, awaiting the call, is left on a loop nobody runs again."""
    loop = asyncio.new_event_loop()

    async def use():
        return await call()

    async def main():
        task = loop.create_task(use())
        await asyncio.sleep(0)  # the task makes the call
        return task

    return loop.run_until_complete(main())


POSITIONS_READ = "01 04 07 d0 00 06"
POSITIONS = "read_input_registers(address: 2000, count: 6)"


@pytest.mark.parametrize("faults, attempts", [
    pytest.param([], 1, id="answered"),
    pytest.param([Fault.silence()] * 3, 3, id="silent"),
])
def test_a_loop_no_longer_run_holds_the_line_only_for_its_calls_attempts(caplog, faults, attempts):
    # One port per way of leaving a loop behind, two rounds each: every round's call from a new loop
    # gets its own answer, right after the abandoned call's attempts; the abandoned futures stay
    # pending.
    caplog.set_level(logging.DEBUG)
    with SimHand(V1TouchHand()) as a, SimHand(V1TouchHand()) as b:
        lines = {run_and_drop: a, leave_a_task_behind: b}
        clients = {drop: vorak.PyModbusClient(line.port, BAUD, 1) for drop, line in lines.items()}
        for line in lines.values():
            line.models[0].moving = False  # the positions are the test's
        abandoned = []
        for round in range(2):
            for drop, line in lines.items():
                line.models[0].input.update({2000 + i: 10 * round + i for i in range(6)})
                line.inject(*faults)
                abandoned.append(drop(lambda: clients[drop].get_finger_positions(1)))
                line.models[0].input.update({2000 + i: 100 + 10 * round + i for i in range(6)})

            async def next_calls():
                calls = (c.get_finger_positions(1) for c in clients.values())
                return await asyncio.wait_for(asyncio.gather(*calls), 30)

            assert asyncio.run(next_calls()) == [[100 + 10 * round + i for i in range(6)]] * 2
        assert not any(f.done() for f in abandoned)
        for line in lines.values():
            assert frames(line) == ([POSITIONS_READ] * attempts + [POSITIONS_READ]) * 2
    # The two ports' records interleave.
    warns = [f"{POSITIONS} timeout, retry {i}/3" for i in range(attempts)] if faults else []
    assert sorted(records(caplog, CTX, logging.WARNING)) == sorted(warns * 4)


@pytest.mark.parametrize("faults, attempts, outcome", [
    pytest.param([], 1, S.SmallRight, id="answered"),
    pytest.param([Fault.silence()] * 3, 3, f"Error getting sku type: {SKU} failed after 3 attempts", id="silent"),
])
def test_a_loop_held_up_while_another_call_waits_keeps_its_calls_outcome(sim, client, caplog, faults, attempts,
                                                                          outcome):
    # The loop's call holds the line while the loop waits for a call from another thread, which
    # waits for the line: the worker finishes the held call's exchange (as the loop would have) and
    # serves the other call; the loop, running again, gets the outcome of its call's own exchange.
    caplog.set_level(logging.DEBUG)
    sim.models[0].holding[1001] = 2
    sim.inject(*faults)
    other = {}

    def other_thread():
        async def call():
            return await asyncio.wait_for(client.get_serialport_baudrate(1), 30)
        other["result"] = asyncio.run(call())

    async def held_up():
        pending = client.get_sku_type(1)
        t = threading.Thread(target=other_thread)
        t.start()
        t.join(30)  # the loop runs nothing meanwhile
        try:
            return await asyncio.wait_for(pending, 5)
        except RuntimeError as e:
            return str(e)

    assert asyncio.run(held_up()) == outcome
    assert other["result"] == B.Baud19200
    assert frames(sim) == [SKU_READ] * attempts + ["01 03 03 e9 00 01"]
    assert records(caplog, CTX, logging.WARNING) == [f"{SKU} timeout, retry {i}/3" for i in range(len(faults))]


def test_clients_of_one_port_on_two_threads_keep_their_answers():
    with SimHand(V1Hand(serial_number="SN-A", fw_version="FW-B")) as line:
        got = {}

        def run(name, read):
            async def main():
                c = vorak.PyModbusClient(line.port, BAUD, 1)
                return [await read(c) for _ in range(200)]
            got[name] = asyncio.run(main())

        threads = [threading.Thread(target=run, args=("sn", lambda c: c.get_device_sn(1))),
                   threading.Thread(target=run, args=("fw", lambda c: c.get_device_fw_version(1)))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert got == {"sn": ["SN-A"] * 200, "fw": ["FW-B"] * 200}


async def test_close_and_release_give_the_device_back_at_once(sim):
    device = os.path.realpath(sim.port)

    def held():
        return sum(os.path.realpath(f"/proc/self/fd/{fd}") == device for fd in os.listdir("/proc/self/fd"))

    before = held()
    for close in (vorak.modbus_close, None):
        c = vorak.PyModbusClient(sim.port, BAUD, 1)
        assert await c.get_device_sn(1) == "SN12345"  # this loop keeps watching the port afterwards
        assert held() == before + 1
        if close:
            await close(c)
        else:
            del c
            gc.collect()
        assert held() == before


async def test_conformance_with_a_pymodbus_slave():
    sn = dict(zip(range(3010, 3020), text_words("PM-7")))
    holding = {901: 1, **{a: 0 for a in range(920, 936)}}
    with PymodbusSlave(1, holding=holding, input=sn) as slave:
        c = vorak.PyModbusClient(slave.port, BAUD, 1)
        assert await c.get_sku_type(1) == S.MediumRight                  # 03
        assert await c.get_device_sn(1) == "PM-7"                        # 04
        assert await c.factory_set_sku_type(1, S.SmallLeft) == ()        # 06
        assert await c.factory_set_device_sn(1, "0123456789abcdef0123456789") == ()  # 16, 13 words
        assert slave.read_holding(901, 1) == [4]
        assert slave.read_holding(920, 13) == text_words("0123456789abcdef0123456789", 13)
        with pytest.raises(RuntimeError, match=r"^Error getting voltage level: read_input_registers\(address: 2024, "
                                               r"count: 1\) failed after 3 attempts$"):
            await c.get_voltage(1)  # the slave has no such register: exception replies, retried


@pytest.mark.parametrize("call, exc, message", [
    pytest.param(lambda c: c.get_device_sn(256), OverflowError, "out of range integral type conversion attempted",
                 id="slave_id_256"),
    pytest.param(lambda c: c.get_device_sn(-1), OverflowError, "out of range integral type conversion attempted",
                 id="slave_id_negative"),
    pytest.param(lambda c: c.get_device_sn(1.0), TypeError, r"^argument 'slave_id': ", id="slave_id_float"),
    pytest.param(lambda c: c.get_device_sn("1"), TypeError, r"^argument 'slave_id': ", id="slave_id_str"),
    pytest.param(lambda c: c.get_device_sn(), TypeError, r"PyModbusClient\.get_device_sn\(\) missing .*'slave_id'",
                 id="slave_id_missing"),
    pytest.param(lambda c: c.get_device_sn(1, 2), TypeError, r"PyModbusClient\.get_device_sn\(\) takes",
                 id="surplus_argument"),
    pytest.param(lambda c: c.set_serialport_baudrate(1, 115200), TypeError,
                 r"^argument 'baudrate': 'int' object cannot be converted to 'Baudrate'$", id="baudrate_int"),
    pytest.param(lambda c: c.factory_set_sku_type(1, 4), TypeError,
                 r"^argument 'sku_type': 'int' object cannot be converted to 'SkuType'$", id="sku_type_int"),
    pytest.param(lambda c: c.factory_set_device_sn(1, b"SN"), TypeError, r"^argument 'sn': ", id="sn_bytes"),
    pytest.param(lambda c: c.set_slave_id(1, 256), OverflowError, "out of range integral type conversion attempted",
                 id="new_id_256"),
    pytest.param(lambda c: vorak.PyModbusClient("/dev/null", B.Baud115200, 1), TypeError,
                 r"^argument 'baudrate': ", id="constructor_baudrate_row"),
    pytest.param(lambda c: vorak.modbus_open("/dev/null", 0, 1), TypeError,
                 r"^argument 'baudrate': 'int' object cannot be converted to 'Baudrate'$", id="open_baudrate_int"),
    pytest.param(lambda c: vorak.modbus_open("/dev/null", B.Baud115200, 256), OverflowError,
                 "out of range integral type conversion attempted", id="open_slave_id_256"),
    pytest.param(lambda c: vorak.modbus_close(1), TypeError,
                 r"^argument 'client': 'int' object cannot be converted to 'PyModbusClient'$", id="close_int"),
    pytest.param(lambda c: vorak.init_config(3), TypeError, r"^argument 'fw_type': ", id="init_config_int"),
    pytest.param(lambda c: qz_device_sdk.available_usb_ports(70000, 1), OverflowError,
                 "out of range integral type conversion attempted", id="vid_70000"),
    pytest.param(lambda c: qz_device_sdk.available_usb_ports("0403", 1), TypeError, r"^argument 'vid': ",
                 id="vid_str"),
])
async def test_argument_errors_raise_at_the_call(sim, client, call, exc, message):
    with pytest.raises(exc, match=message):
        call(client)
    await asyncio.sleep(0.05)
    assert sim.requests() == []


async def test_slave_id_by_keyword_and_as_bool(sim, client):
    assert await client.get_device_sn(slave_id=1) == "SN12345"
    assert await client.get_device_sn(True) == "SN12345"
    assert [f[0] for f in sim.requests()] == [1, 1]


def test_a_method_without_a_running_loop_starts_nothing(sim, client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.get_device_sn(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        vorak.modbus_open(sim.port, B.Baud115200, 1)
    assert sim.requests() == []


async def test_refused_new_slave_id_rejects_the_future(sim, client):
    for bad in (0, 248):
        with pytest.raises(RuntimeError, match=f"^Error setting serialport device id: invalid slave id: {bad}$"):
            await client.set_slave_id(1, bad)
    with pytest.raises(RuntimeError, match="^Error setting sn: serial number of 33 bytes is longer than the 32 bytes"):
        await client.factory_set_device_sn(1, "x" * 33)
    assert sim.requests() == []


@pytest.mark.parametrize("fw, call, text", [
    pytest.param("RS485Protobuf", lambda c: c.get_device_info(1), "assertion failed: Self::is_modbus()",
                 id="protobuf_identity"),
    pytest.param("RS485Protobuf", lambda c: c.reboot(1), "assertion failed: Self::is_modbus()", id="protobuf_reboot"),
    pytest.param("V2Standard", lambda c: c.get_voltage(1), "assertion failed: Self::is_modbus_v1()",
                 id="v2_voltage"),
])
async def test_firmware_gates_reject_as_broken_invariants(sim, client, firmware, fw, call, text):
    firmware(getattr(vorak.VorakFirmwareType, fw))
    with pytest.raises(Exception) as info:
        await call(client)
    assert str(info.value) == "rust future panicked: " + text
    assert sim.requests() == []
    firmware(vorak.VorakFirmwareType.V1Touch)
    assert await client.get_device_sn(1) == "SN12345"  # the client is not held


async def test_v2_hand_identity(firmware):
    firmware(vorak.VorakFirmwareType.V2Standard)
    with SimHand(V2Hand()) as line:
        c = vorak.PyModbusClient(line.port, BAUD, 1)
        info = await c.get_device_info(1)
        assert (info.sku_type, info.firmware_version) == (S.SmallRight, "V2.0.1")


def test_init_config_stores_and_reports_the_type(caplog, firmware):
    caplog.set_level(logging.DEBUG)
    firmware(vorak.VorakFirmwareType.V2Standard)
    assert records(caplog, "qz_device_sdk.vorak.api", logging.INFO) == ["VorakSDK initialized, fw_type: V2Standard"]


def test_constructor_on_a_missing_port():
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: No such file or directory$"):
        vorak.PyModbusClient("/dev/no-such-port", 115200, 1)


async def test_open_and_close(sim, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: No such file or directory$"):
        await vorak.modbus_open("/dev/no-such-port", B.Baud460800, 1)
    assert records(caplog, "qz_device_sdk.python.vorak.py_mod_vorak", logging.ERROR) == [
        "Failed to open Modbus: No such file or directory"]
    c = await vorak.modbus_open(sim.port, B.Baud19200, 1)
    assert type(c) is vorak.PyModbusClient
    assert await c.get_device_sn(1) == "SN12345"
    assert await vorak.modbus_close(c) == ()
    assert await vorak.modbus_close(c) == ()
    with pytest.raises(RuntimeError, match=f"^Error getting device sn: serial port {sim.port} is closed$"):
        await c.get_device_sn(1)
    assert frames(sim) == [SN_READ]  # nothing went out after the close
    # The port was released: a new client on it works.
    assert await vorak.PyModbusClient(sim.port, BAUD, 1).get_device_sn(1) == "SN12345"


async def test_operation_outlives_its_client(sim):
    sim.processing = 0.05
    c = vorak.PyModbusClient(sim.port, BAUD, 1)
    pending = c.get_device_info(1)
    del c
    gc.collect()
    assert (await pending).serial_number == "SN12345"


def test_registration_and_signatures():
    names = vorak.__all__
    assert names.index("PyModbusClient") == 18 and names[17] == "RegisterAddressV2"
    assert names[-4:] == ["init_config", "modbus_open", "modbus_close", "list_available_ports"]
    assert vorak.PyModbusClient.__text_signature__ == "(port_name, baudrate, slave_id)"
    assert vorak.PyModbusClient.get_device_info.__text_signature__ == "($self, slave_id)"
    assert vorak.PyModbusClient.set_slave_id.__text_signature__ == "($self, slave_id, new_id)"
    assert vorak.modbus_open.__text_signature__ == "(port_name, baudrate, slave_id)"
    assert vorak.modbus_close.__text_signature__ == "(client)"
    assert vorak.init_config.__text_signature__ == "(fw_type)"
    assert vorak.list_available_ports.__text_signature__ == "()"
    assert qz_device_sdk.available_usb_ports.__text_signature__ == "(vid, pid)"
    assert qz_device_sdk.__all__.index("available_usb_ports") == qz_device_sdk.__all__.index("get_bytes") + 1


def test_port_lists_are_json_bytes():
    assert isinstance(vorak.list_available_ports(), bytes)
    assert qz_device_sdk.available_usb_ports(0x0403, 0xFFFF) == b"[]"
