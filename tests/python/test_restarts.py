"""Streams restarted as a long-running program restarts them: 200 times on one TCP client (each after
the peer closed), on one serial stream or kit device, and with one parser handed to new clients.
Each frame afterwards reaches the callback exactly once, and what runs stays one reader and one
message-stream task: the work per frame does not grow with the restarts. That is shown by counting
deliveries and the receivers still attached, never by timing."""

import asyncio
import os
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from qz_device_sdk import MessageParser, MsgType, PySerialStream, PyTcpClient, uvo  # noqa: E402
from conftest import wait_until  # noqa: E402
from tests.sim.kit import SimKit, kit_frame, pb_uint  # noqa: E402

RESTARTS = 200
SENSOR, APP = 3, 1


def frame(n):
    """A sensor's answer with msg_id n (from 1): it goes to the message-response callback."""
    return kit_frame(SENSOR, APP, pb_uint(1, n))


def answer(n):
    return ("kit", '{"Sensor2App":{"msgId":%d}}' % n)


def descriptors_of(path):
    """This process's open descriptors of `path` (the simulated kit holds one of its own)."""
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return n


@pytest.fixture
def parser():
    return MessageParser("kit", MsgType.Uvo)


async def delivered_once(responses, send, first, count=20):
    """Sends frames first..first+count-1, then a last one; once that is handled, each reached the
    callback once (a second feeder or task would have added copies, or split them)."""
    start = len(responses)
    await send(b"".join(frame(n) for n in range(first, first + count)))
    await send(frame(first + count))
    await wait_until(lambda: answer(first + count) in responses)
    assert responses[start:] == [answer(n) for n in range(first, first + count + 1)]


async def test_one_tcp_client_restarted_after_each_close(hooks, parser, responses):
    with SimKit("tcp", "127.0.0.1") as kit:
        client = PyTcpClient(kit.host, kit.port)
        send = lambda data: asyncio.wrap_future(kit.send(data))  # noqa: E731
        for i in range(1, RESTARTS + 1):
            assert await client.start_data_stream(parser) == ()
            assert hooks.tcp_subscribers(client) == 1 and hooks.parser_subscribers(parser) == 1
            await send(frame(i))
            await wait_until(lambda: len(responses) == i)
            await asyncio.wrap_future(kit.close_peer())
            # The feeder and the message stream end with the connection's read loop.
            await wait_until(lambda: hooks.tcp_subscribers(client) == 0 and hooks.parser_subscribers(parser) == 0)
        assert responses == [answer(i) for i in range(1, RESTARTS + 1)]
        assert kit.connections() == RESTARTS

        await client.start_data_stream(parser)
        await delivered_once(responses, send, 1000)
        assert hooks.tcp_subscribers(client) == 1 and hooks.parser_subscribers(parser) == 1


async def test_restarts_on_a_live_tcp_connection_are_refused_and_add_nothing(hooks, parser, responses, caplog):
    """Starts while connected only warn; a frame cut by a restart still arrives whole, once."""
    caplog.set_level("WARNING", logger="qz_device_sdk.utils.tcp_client")
    with SimKit("tcp", "::1") as kit:
        client = PyTcpClient(kit.host, kit.port)
        send = lambda data: asyncio.wrap_future(kit.send(data))  # noqa: E731
        await client.start_data_stream(parser)
        for i in range(1, RESTARTS + 1):
            whole = frame(i)
            await send(whole[:7])
            assert await client.start_data_stream(parser) == ()
            await send(whole[7:])
            await wait_until(lambda: len(responses) == i)
        assert responses == [answer(i) for i in range(1, RESTARTS + 1)]
        warnings = [r.getMessage() for r in caplog.records if r.name == "qz_device_sdk.utils.tcp_client"]
        assert warnings.count("Connection already exists.") == RESTARTS
        assert kit.connections() == 1
        await delivered_once(responses, send, 1000)
        assert hooks.tcp_subscribers(client) == 1 and hooks.parser_subscribers(parser) == 1


async def test_refused_tcp_starts_leave_one_feeder(hooks, parser, responses):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = PyTcpClient("127.0.0.1", port)
    for _ in range(RESTARTS):
        with pytest.raises(RuntimeError, match="^Failed to connect to TCP server: Connection refused"):
            await client.start_data_stream(parser)
    assert hooks.tcp_subscribers(client) == 1 and hooks.parser_subscribers(parser) == 1
    with SimKit("tcp", "127.0.0.1", port) as kit:
        await client.start_data_stream(parser)
        await delivered_once(responses, lambda data: asyncio.wrap_future(kit.send(data)), 1)
        assert hooks.tcp_subscribers(client) == 1 and hooks.parser_subscribers(parser) == 1


@pytest.mark.parametrize("make", [pytest.param(PySerialStream, id="serial_stream"),
                                  pytest.param(uvo.PyUvoDevice, id="kit_device")])
async def test_one_serial_stream_restarted(hooks, parser, responses, make):
    with SimKit("pty") as kit:
        link = make(kit.path, 115200)
        send = lambda data: asyncio.wrap_future(kit.send(data))  # noqa: E731
        for i in range(1, RESTARTS + 1):
            assert await link.start_data_stream(parser) == ()
            await send(frame(i))
            await wait_until(lambda: len(responses) == i)
        assert responses == [answer(i) for i in range(1, RESTARTS + 1)]
        assert descriptors_of(kit.path) == 2  # the kit's own and the one reader's
        assert hooks.parser_subscribers(parser) == 1
        await delivered_once(responses, send, 1000)


async def test_one_parser_with_new_tcp_clients(hooks, parser, responses):
    """A reconnect with a new client each time, the old clients kept: each one's feeder and the
    parser's message stream end when its peer closes."""
    with SimKit("tcp", "127.0.0.1") as kit:
        send = lambda data: asyncio.wrap_future(kit.send(data))  # noqa: E731
        clients = []
        for i in range(1, RESTARTS + 1):
            clients.append(PyTcpClient(kit.host, kit.port))
            await clients[-1].start_data_stream(parser)
            await send(frame(i))
            await wait_until(lambda: len(responses) == i)
            await asyncio.wrap_future(kit.close_peer())
            await wait_until(lambda: hooks.tcp_subscribers(clients[-1]) == 0 and hooks.parser_subscribers(parser) == 0)
        assert responses == [answer(i) for i in range(1, RESTARTS + 1)]
        assert sum(hooks.tcp_subscribers(c) for c in clients) == 0

        clients.append(PyTcpClient(kit.host, kit.port))
        await clients[-1].start_data_stream(parser)
        await delivered_once(responses, send, 1000)
        assert hooks.parser_subscribers(parser) == 1


async def test_one_parser_with_new_serial_streams(hooks, parser, responses):
    """A port that vanishes (its pty's master side closes) and a new stream on the next one, the old
    streams kept: each reader ends with its port, and the parser's message stream with it."""
    links = []
    for i in range(1, RESTARTS + 1):
        master, slave = os.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        try:
            links.append(PySerialStream(path, 115200))
            await links[-1].start_data_stream(parser)
            os.write(master, frame(i))
            await wait_until(lambda: len(responses) == i)
        finally:
            os.close(master)
        await wait_until(lambda: hooks.parser_subscribers(parser) == 0)
    assert responses == [answer(i) for i in range(1, RESTARTS + 1)]


async def test_one_parser_message_stream_restarted(hooks, parser, responses):
    async def send(data):
        parser.receive_data(data)

    for i in range(1, RESTARTS + 1):
        assert await parser.start_message_stream() == ()
        await send(frame(i))
        await wait_until(lambda: len(responses) == i)
    assert responses == [answer(i) for i in range(1, RESTARTS + 1)]
    assert hooks.parser_subscribers(parser) == 1
    await delivered_once(responses, send, 1000)
