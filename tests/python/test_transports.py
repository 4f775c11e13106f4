"""PySerialStream, PyTcpClient and PyTcpStream against the simulated kit: round trips over a pty
and over TCP (IPv4 and IPv6), the failure table, restarts, and a sustained sample stream."""

import asyncio
import base64
import contextlib
import json
import logging
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from qz_device_sdk import MessageParser, MsgType, PySerialStream, PyTcpClient, PyTcpStream, uvo  # noqa: E402
from conftest import records, wait_until  # noqa: E402
from tests.sim.kit import BYTES_PER_S, KINDS, PACKETS_PER_S, SENSOR_INFO, SimKit, kit_frame, pb_uint  # noqa: E402

REPO = Path(__file__).resolve().parents[2]

TCP = "qz_device_sdk.utils.tcp_client"
SERIAL = "qz_device_sdk.serial.serialport"
PY_SERIAL = "qz_device_sdk.python.py_serial"

LINKS = [pytest.param(("pty", None), id="pty"), pytest.param(("tcp", "127.0.0.1"), id="tcp4"),
         pytest.param(("tcp", "::1"), id="tcp6")]


class Link:
    """A started link to a kit, from Python's side: write() is write_data or send_command."""

    def __init__(self, kit, parser):
        self.kit = kit
        self.parser = parser
        if kit.transport == "tcp":
            self.obj = PyTcpClient(kit.host, kit.port)
        else:
            self.obj = PySerialStream(kit.path, 115200)

    async def start(self):
        return await self.obj.start_data_stream(self.parser)

    async def write(self, data, msg_id=0):
        if isinstance(self.obj, PyTcpClient):
            return await self.obj.send_command(msg_id, data)
        return await self.obj.write_data(data)


class PeerEnded(logging.Handler):
    """Counts the TCP client's reports of a connection ended by its peer."""

    def __init__(self):
        super().__init__()
        self.reports = threading.Semaphore(0)

    def emit(self, record):
        text = record.getMessage()
        if text == "Connection closed by peer." or text.startswith("Failed to read: "):
            self.reports.release()


@contextlib.contextmanager
def serving(transport, host="127.0.0.1", port=0):
    """A simulated kit whose stop waits until every TCP client still connected to it has reported
    the close. A client reports it from a worker thread, which a busy machine may hold back until a
    later test is capturing records: the report would be taken for that test's own."""
    with SimKit(transport, host, port) as kit:
        yield kit
        still_open = kit.open_connections()
        ended = PeerEnded()
        logging.getLogger(TCP).addHandler(ended)
    try:
        for _ in range(still_open):
            assert ended.reports.acquire(timeout=10), "a client did not report that the kit closed its connection"
    finally:
        logging.getLogger(TCP).removeHandler(ended)


@pytest.fixture
def kit(request):
    transport, host = request.param
    with serving(transport, host or "127.0.0.1") as k:
        yield k


@pytest.fixture
def parser():
    return MessageParser("kit-1", MsgType.Uvo)


@pytest.fixture
def messages(hooks, parser):
    """Every message the parser's copies publish, as decoded JSON objects."""
    return hooks.message_stream(parser)


async def next_item(stream, timeout=10.0):
    return await asyncio.wait_for(stream.__anext__(), timeout)


async def next_messages(stream, n):
    return [json.loads(await next_item(stream))["Uvo"] for _ in range(n)]


def expected_packets(kit, before=None):
    """The Sensor2App objects of every sample packet the kit sent (after `before`), per kind."""
    return {k: [KINDS[k].expected_json(seq) for seq in range((before or {}).get(k, 0) + 1, kit.sent[k] + 1)]
            for k in KINDS}


def by_kind(got):
    out = {k: [] for k in KINDS}
    for m in got:
        body = m["Sensor2App"]
        kind = next(k for k in KINDS if KINDS[k].json_key in body)
        out[kind].append(body)
    return out


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# -- the classes ------------------------------------------------------------------------------------

def test_signatures():
    assert PyTcpClient.__text_signature__ == "(addr, port)"
    assert PyTcpClient.start_data_stream.__text_signature__ == "($self, py_parser)"
    assert PyTcpClient.send_command.__text_signature__ == "($self, msg_id, data)"
    assert PySerialStream.__text_signature__ == "(port_name, baudrate)"
    assert PySerialStream.start_data_stream.__text_signature__ == "($self, py_parser)"
    assert PySerialStream.write_data.__text_signature__ == "($self, data)"
    assert PyTcpStream.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for PyTcpStream$"):
        PyTcpStream()


@pytest.mark.parametrize("make,error,text", [
    pytest.param(lambda: PyTcpClient("localhost", 80), ValueError, "invalid IP address syntax", id="host_name"),
    pytest.param(lambda: PyTcpClient("[::1]", 80), ValueError, "invalid IP address syntax", id="brackets"),
    pytest.param(lambda: PyTcpClient("fe80::1%lo", 80), ValueError, "invalid IP address syntax", id="zone"),
    pytest.param(lambda: PyTcpClient("127.0.0.1:80", 80), ValueError, "invalid IP address syntax", id="with_port"),
    pytest.param(lambda: PyTcpClient("010.0.0.1", 80), ValueError, "invalid IP address syntax", id="leading_zero"),
    pytest.param(lambda: PyTcpClient("", 80), ValueError, "invalid IP address syntax", id="empty"),
    pytest.param(lambda: PyTcpClient("127.0.0.1", 65536), OverflowError, None, id="port_range"),
    pytest.param(lambda: PyTcpClient(b"127.0.0.1", 80), TypeError, "argument 'addr': ", id="addr_bytes"),
    pytest.param(lambda: PySerialStream("/dev/ttyUSB0", -1), OverflowError, None, id="negative_rate"),
    pytest.param(lambda: PySerialStream(0, 115200), TypeError, "argument 'port_name': ", id="port_int"),
])
def test_constructor_refusals(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text:
        assert str(info.value).startswith(text)


def test_constructors_touch_nothing(caplog):
    caplog.set_level("DEBUG", logger="qz_device_sdk")
    PyTcpClient("192.0.2.10", 8080)
    PyTcpClient(addr="::1", port=0)
    PyTcpClient("::ffff:192.0.2.1", 1)
    PySerialStream("/dev/qz-no-such-port", 250000)
    assert [r for r in caplog.records if r.name.startswith("qz_device_sdk.")] == []


async def test_argument_refusals(parser):
    serial, tcp = PySerialStream("/dev/qz-no-such-port", 9600), PyTcpClient("127.0.0.1", 1)
    with pytest.raises(TypeError, match="^argument 'data': "):
        serial.write_data("abc")
    with pytest.raises(OverflowError):
        serial.write_data([1, 256])
    with pytest.raises(TypeError, match="^argument 'data': "):
        tcp.send_command(7, "abc")
    with pytest.raises(TypeError, match="^argument 'data': "):
        tcp.send_command(7, bytearray(b"a"))
    with pytest.raises(OverflowError):
        tcp.send_command(-1, b"")
    for link in (serial, tcp):
        with pytest.raises(TypeError, match="^argument 'py_parser': 'PySerialStream' object cannot be converted to "
                                            "'MessageParser'$"):
            link.start_data_stream(serial)


def test_starts_need_a_running_loop(parser):
    for call in (lambda: PySerialStream("/dev/qz-no-such-port", 9600).start_data_stream(parser),
                 lambda: PySerialStream("/dev/qz-no-such-port", 9600).write_data(b"x"),
                 lambda: PyTcpClient("127.0.0.1", 1).start_data_stream(parser),
                 lambda: PyTcpClient("127.0.0.1", 1).send_command(1, b"x")):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


# -- round trips --------------------------------------------------------------------------------------

@pytest.mark.parametrize("kit", LINKS, indirect=True)
async def test_round_trip(kit, parser, messages, responses, caplog):
    caplog.set_level("DEBUG", logger="qz_device_sdk")
    link = Link(kit, parser)
    assert await link.start() == ()

    # Requests arrive byte for byte; the kit's answers reach the callback in order.
    to_sensor, to_dongle = kit_frame(1, 3, pb_uint(1, 5)), kit_frame(1, 2, pb_uint(1, 6))
    assert await link.write(to_sensor, msg_id=5) == (5 if kit.transport == "tcp" else ())
    assert await link.write(to_dongle, msg_id=6) == (6 if kit.transport == "tcp" else ())
    assert await link.write(b"", msg_id=7) == (7 if kit.transport == "tcp" else ())
    await wait_until(lambda: len(responses) == 2)
    assert kit.received() == to_sensor + to_dongle
    assert responses == [("kit-1", '{"Sensor2App":{"msgId":5}}'), ("kit-1", '{"Dongle2App":{"msgId":6}}')]
    assert await next_messages(messages, 2) == [{"Sensor2App": {"msgId": 5}}, {"Dongle2App": {"msgId": 6}}]

    # A frame dribbled in pieces is decoded once whole; a burst of sample packets comes through
    # intact and in order.
    await asyncio.wrap_future(kit.send(kit_frame(3, 1, pb_uint(1, 9)), pieces=3, pause=0.02))
    assert await next_messages(messages, 1) == [{"Sensor2App": {"msgId": 9}}]
    sent = await asyncio.wrap_future(kit.stream(packets=400))
    got = await next_messages(messages, 400)
    assert by_kind(got) == expected_packets(kit)
    assert sum(sent.values()) == 400
    assert responses[-1] == ("kit-1", '{"Sensor2App":{"msgId":9}}')  # sample packets are buffered instead

    if kit.transport == "tcp":
        shown = f"[{kit.host}]:{kit.port}" if ":" in kit.host else f"{kit.host}:{kit.port}"
        got = records(caplog, TCP)
        got.remove("Starting receive tcp data")  # the feeder's own, whenever it first runs
        # A busy machine lets the burst pile up into reads of over 40000 bytes, each with its Warn.
        got = [r for r in got if not r.startswith("tcp read ")]
        # This test's connection stays open to its end (one connection, answered throughout): a
        # close record is an earlier test's client reporting its kit's teardown late.
        assert kit.connections() == 1
        got = [r for r in got if r != "Connection closed by peer."]
        assert got == [
            "tcp data stream subscribe", f'Connecting to "{kit.host}:{kit.port}"', "Connection established",
            "TcpStream ready", "tcp enable_listening", "TcpStream enabled", f"Connected to {shown}"]
    else:
        assert records(caplog, SERIAL) == [f"Connected to port: {kit.path}"]


@pytest.mark.parametrize("kit", [LINKS[1]], indirect=True)
async def test_tcp_stream_yields_the_chunks_as_read(kit, parser, hooks):
    client = PyTcpClient(kit.host, kit.port)
    chunks = hooks.tcp_stream(client)
    assert chunks.__aiter__() is chunks
    await client.start_data_stream(parser)
    data = b"".join(KINDS["afe"].frame(seq) for seq in range(1, 300))
    await asyncio.wrap_future(kit.send(data, pieces=7, pause=0.01))
    got = b""
    while len(got) < len(data):
        got += await next_item(chunks)
    assert got == data


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
async def test_the_kit_simulator_serves_tcp_from_its_command_line(host, parser, responses):
    """`python -m tests.sim.kit --tcp` as a user starts it: the printed address and port are what
    PyTcpClient takes; requests are answered and a started stream reaches the sample buffers."""
    sim = subprocess.Popen([sys.executable, "-m", "tests.sim.kit", "--tcp", "--host", host], cwd=REPO,
                           stdout=subprocess.PIPE, text=True)
    try:
        line = await asyncio.wait_for(asyncio.to_thread(sim.stdout.readline), 30)
        addr, port = line.split()
        assert addr == host
        client = PyTcpClient(addr, int(port))
        await client.start_data_stream(parser)
        for read in (uvo.get_afe_buffer, uvo.get_imu_buffer, uvo.get_mag_buffer, uvo.get_flex_buffer):
            read(10**6, True)

        # SensorApp requests: msg_id 1, cmd 2 (GET_DEVICE_INFO 1, START_DATA_STREAM 6, STOP_DATA_STREAM 7).
        await client.send_command(5, kit_frame(1, 3, pb_uint(1, 5) + pb_uint(2, 1)))
        await wait_until(lambda: len(responses) == 1)
        (device_id, text), = responses
        answer = json.loads(text)["Sensor2App"]
        assert (device_id, answer["msgId"], answer["deviceInfo"]["sn"]) == ("kit-1", 5, SENSOR_INFO["sn"])

        await client.send_command(6, kit_frame(1, 3, pb_uint(1, 6) + pb_uint(2, 6)))
        imu = []
        await wait_until(lambda: imu.extend(uvo.get_imu_buffer(10**6, True)) or imu)
        first = KINDS["imu"].samples(1)  # (acc, gyro) six-tuples of the kit's first IMU packet
        assert imu[0] == [1] + [v for t in first for v in t[:3]] + [v for t in first for v in t[3:]]
        await wait_until(lambda: uvo.get_afe_buffer(1, True))
        await client.send_command(7, kit_frame(1, 3, pb_uint(1, 7) + pb_uint(2, 7)))
        await wait_until(lambda: len(responses) == 3)
        assert [json.loads(t)["Sensor2App"]["msgId"] for _, t in responses] == [5, 6, 7]
    finally:
        sim.terminate()
        assert sim.wait(10) == 0
        sim.stdout.close()


# -- failures -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("call,text", [
    pytest.param(lambda p: PySerialStream("/dev/qz-no-such-port", 115200).start_data_stream(p),
                 "Failed to open serial port: No such file or directory", id="port_missing"),
    pytest.param(lambda p: PySerialStream("/dev/null", 115200).start_data_stream(p),
                 "Failed to open serial port: Inappropriate ioctl for device", id="not_a_tty"),
    pytest.param(lambda p: PyTcpClient("127.0.0.1", closed_port()).start_data_stream(p),
                 "Failed to connect to TCP server: Connection refused (os error 111)", id="refused"),
    pytest.param(lambda p: PyTcpClient("::1", closed_port()).send_command(7, b"\x01"),
                 "Failed to send command to TCP server: No active connection", id="no_connection"),
])
async def test_failures(call, text, parser):
    with pytest.raises(RuntimeError) as info:
        await call(parser)
    assert str(info.value) == text


@pytest.mark.parametrize("kit", [LINKS[0]], indirect=True)
async def test_serial_writes_before_a_start_send_nothing(kit, parser, caplog):
    caplog.set_level("DEBUG", logger="qz_device_sdk")
    missing = PySerialStream("/dev/qz-no-such-port", 115200)
    with pytest.raises(RuntimeError):
        await missing.start_data_stream(parser)
    assert await missing.write_data(b"\x01\x02") == ()
    link = PySerialStream(kit.path, 115200)
    assert await link.write_data([1, 2, 3]) == ()
    await link.start_data_stream(parser)
    assert await link.write_data(bytearray(b"\x04")) == ()
    await wait_until(lambda: kit.received() == b"\x04")
    assert records(caplog, PY_SERIAL) == []


async def test_a_start_after_a_refused_one_connects_and_replaces_its_feeder(hooks, parser, messages):
    port = closed_port()
    client = PyTcpClient("127.0.0.1", port)
    with pytest.raises(RuntimeError, match=r"^Failed to connect to TCP server: Connection refused \(os error 111\)$"):
        await client.start_data_stream(parser)
    assert hooks.tcp_subscribers(client) == 1  # the refused start's feeder waits for a connection
    with serving("tcp", "127.0.0.1", port) as kit:
        assert await client.start_data_stream(parser) == ()
        await asyncio.wrap_future(kit.send(kit_frame(3, 1, pb_uint(1, 4)) + kit_frame(3, 1, pb_uint(1, 5))))
        # One feeder: a second one would publish each message once more, 4 before 5 again.
        assert await next_messages(messages, 2) == [{"Sensor2App": {"msgId": 4}}, {"Sensor2App": {"msgId": 5}}]
        assert hooks.tcp_subscribers(client) == 1


@pytest.mark.parametrize("kit", [LINKS[2]], indirect=True)
async def test_peer_closing_mid_stream_then_a_new_start_reconnects(kit, parser, messages, caplog):
    caplog.set_level("DEBUG", logger="qz_device_sdk")
    client = PyTcpClient(kit.host, kit.port)
    await client.start_data_stream(parser)
    await asyncio.wrap_future(kit.stream(packets=150))
    await asyncio.wrap_future(kit.close_peer())
    got = await next_messages(messages, 150)  # everything that had arrived is delivered
    assert by_kind(got) == expected_packets(kit)
    await wait_until(lambda: "Connection closed by peer." in records(caplog, TCP, "WARNING"))

    # The old socket is gone: a send fails with the system's error or is taken by the closed
    # socket; either way nothing hangs. A new start connects again and reads again.
    try:
        await client.send_command(3, b"\x00" * 100000)
    except RuntimeError as e:
        assert str(e).startswith("Failed to send command to TCP server: ") and "(os error" in str(e)
    before = dict(kit.sent)
    assert await client.start_data_stream(parser) == ()
    await wait_until(lambda: kit.connections() == 2)
    await asyncio.wrap_future(kit.stream(packets=50))
    await asyncio.wrap_future(kit.send(kit_frame(3, 1, pb_uint(1, 6))))
    # The old connection's feeder ended with its read loop: each message once, in order.
    got = await next_messages(messages, 51)
    assert by_kind(got[:50]) == expected_packets(kit, before)
    assert got[50] == {"Sensor2App": {"msgId": 6}}


@pytest.mark.parametrize("kit", [LINKS[1]], indirect=True)
async def test_second_start_on_a_live_connection(kit, parser, messages, caplog):
    caplog.set_level("WARNING", logger=TCP)
    client = PyTcpClient(kit.host, kit.port)
    await client.start_data_stream(parser)
    assert await client.start_data_stream(parser) == ()
    assert records(caplog, TCP) == ["Connection already exists."]
    await asyncio.wrap_future(kit.send(kit_frame(3, 1, pb_uint(1, 8)) + kit_frame(3, 1, pb_uint(1, 9))))
    # The second start replaced the first one's feeder: each message once.
    assert await next_messages(messages, 2) == [{"Sensor2App": {"msgId": 8}}, {"Sensor2App": {"msgId": 9}}]
    assert kit.connections() == 1


@pytest.mark.parametrize("kit", [LINKS[0]], indirect=True)
async def test_port_vanishing_while_streaming(kit, parser, messages, caplog):
    caplog.set_level("DEBUG", logger="qz_device_sdk")
    link = PySerialStream(kit.path, 115200)
    await link.start_data_stream(parser)
    await asyncio.wrap_future(kit.stream(packets=150))
    got = await next_messages(messages, 150)
    assert by_kind(got) == expected_packets(kit)
    # A hangup drops what the line still holds unread, so the port vanishes once that is taken.
    await asyncio.wrap_future(kit.close_peer())
    ended = [("WARNING", "serial_read EOF, end of stream"), ("INFO", "listen_serial_stream, end of loop")]
    await wait_until(lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == SERIAL][1:] == ended
                     or "failed to read from serial port: Input/output error" in records(caplog, SERIAL, "ERROR"))
    assert await link.write_data(b"\x01\x02") == ()
    assert records(caplog, PY_SERIAL, "ERROR") == ["Failed to write to serial port: Input/output error"]


@pytest.mark.parametrize("kit", [LINKS[0]], indirect=True)
async def test_second_serial_start_replaces_the_reader(kit, parser, messages, caplog):
    caplog.set_level("INFO", logger=SERIAL)
    link = PySerialStream(kit.path, 115200)
    await link.start_data_stream(parser)
    await link.start_data_stream(parser)
    await wait_until(lambda: "listen_serial_stream, end of loop" in records(caplog, SERIAL))
    # One reader: no frame is split between two, so each arrives once, whole and in order.
    await asyncio.wrap_future(kit.stream(packets=600))
    got = await next_messages(messages, 600)
    assert by_kind(got) == expected_packets(kit)
    await link.write_data(b"\x05\x06")
    await wait_until(lambda: kit.received() == b"\x05\x06")
    assert records(caplog, SERIAL) == [f"Connected to port: {kit.path}"] * 2 + ["listen_serial_stream, end of loop"]


class DeafKit:
    """A kit on loopback that streams an answer (msgId 1, 2, ...) every 10 ms and reads nothing until
    listen() is called, like a Wi-Fi bridge whose far side stopped taking data. Its small receive
    window makes a large send wait at once."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)  # the accepted socket's
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.received = bytearray()
        self.listening = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn, _ = self.listener.accept()
        conn.settimeout(0.01)
        with conn:
            while not self.stopping.is_set() and self.sent < 100000:
                self.sent += 1
                conn.sendall(kit_frame(3, 1, pb_uint(1, self.sent)))
                if not self.listening.is_set():
                    time.sleep(0.01)
                    continue
                try:
                    while data := conn.recv(1 << 20):
                        self.received += data
                except TimeoutError:
                    pass

    def listen(self):
        self.listening.set()

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()


async def test_frames_keep_coming_while_a_send_waits_for_a_peer_that_does_not_read(parser, responses):
    kit = DeafKit()
    try:
        client = PyTcpClient("127.0.0.1", kit.port)
        await client.start_data_stream(parser)
        answers = lambda: [json.loads(text)["Sensor2App"]["msgId"] for _, text in responses]  # noqa: E731
        big = bytes(range(256)) * (32 * 4096)  # 32 MiB: far more than the socket buffers take
        sending = asyncio.ensure_future(client.send_command(1, big))
        # While the send waits, every answer the kit streams arrives, in order, as it is sent.
        mark = kit.sent
        await wait_until(lambda: len(responses) >= mark + 100)
        assert not sending.done()
        assert answers() == list(range(1, len(responses) + 1))

        # Cancelled, the send has written part of its bytes: the rest follows, so the kit gets them
        # whole before the next send's, never cut short.
        sending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await sending
        kit.listen()
        assert await client.send_command(2, b"\x01\x02\x03") == 2
        await wait_until(lambda: len(kit.received) >= len(big) + 3)
        assert kit.received == big + b"\x01\x02\x03"
        mark = kit.sent
        await wait_until(lambda: len(responses) >= mark + 20)
        assert answers() == list(range(1, len(responses) + 1))
    finally:
        kit.close()


# -- a sustained stream ---------------------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("kit", [LINKS[1], LINKS[0]], indirect=True)
async def test_sustained_stream_loses_nothing_and_holds_memory_flat(kit, parser, messages):
    """QZ_SUSTAINED_SECONDS (default 3) of sample packets at the kit's highest real rate."""
    seconds = float(os.environ.get("QZ_SUSTAINED_SECONDS", "3"))
    link = Link(kit, parser)
    await link.start()
    seen = {k: 0 for k in KINDS}

    async def take(n):
        for _ in range(n):
            body = json.loads(await next_item(messages))["Uvo"]["Sensor2App"]
            kind = next(k for k in KINDS if KINDS[k].json_key in body)
            seen[kind] += 1
            assert body[KINDS[kind].json_key]["seqNum"] == seen[kind], kind  # none lost, none reordered

    # Fill the sample buffers to their limits first, so that what follows should hold steady.
    await asyncio.wrap_future(kit.stream(packets=6000))
    await take(6000)
    start_rss = rss_bytes()
    streaming = kit.stream(seconds=seconds, rate=1.0)
    taken = 0
    while not (streaming.done() and taken == sum(streaming.result().values())):
        if taken < sum(kit.sent.values()) - 6000:
            await take(1)
            taken += 1
        else:
            await asyncio.sleep(0.01)
    assert taken >= seconds * PACKETS_PER_S * 0.9
    assert seen == kit.sent
    assert rss_bytes() - start_rss < 2 * 1024 * 1024, f"{BYTES_PER_S * seconds:.0f} bytes streamed"
