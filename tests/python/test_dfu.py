"""The hand's firmware update through PyModbusClient.start_dfu, against the simulated hand: both
transfer protocols end to end, the reports, the failures and what the line is left in."""

import asyncio
import logging
import os
import re
import resource
import shutil
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

import qz_device_sdk
from qz_device_sdk import vorak
from conftest import wait_until
from hand_fixtures import BAUD, firmware, records  # noqa: F401  (fixtures)
from tests.sim import DfuFault, Fault, SimHand, V1Hand, V1TouchHand, V2Hand, crc32_words, ota_file

F = vorak.VorakFirmwareType
STARTING, STARTED, TRANSFER, COMPLETED, ABORTED = 1, 2, 3, 4, 5
OTA = "qz_device_sdk.vorak.device_ota"
CLIENT = "qz_device_sdk.python.vorak.modbus_client"
ENTER_OTA = bytes.fromhex("01 06 03 84 00 01")  # register 900 gets 1
SHORT_SILENCE_MS = 1500

MODELS = {"v2": (V2Hand, F.V2Standard), "v1": (V1Hand, F.V1Standard), "v1touch": (V1TouchHand, F.V1Touch)}
# One hand of each protocol, for the `hand` fixture.
PROTOCOLS = [pytest.param("v2", "bootloader", id="bootloader"), pytest.param("v1", "ota", id="ota")]


class Reports:
    """What the two callbacks heard; `finished` is set by Completed or Aborted."""

    def __init__(self):
        self.states, self.progress, self.slaves = [], [], set()
        self._loop = asyncio.get_running_loop()
        self.finished = asyncio.Event()
        self.lock = threading.Lock()

    def state(self, slave, value):
        with self.lock:
            self.slaves.add(slave)
            self.states.append(value)
        if value in (COMPLETED, ABORTED):
            self._loop.call_soon_threadsafe(self.finished.set)

    def step(self, slave, fraction):
        with self.lock:
            self.slaves.add(slave)
            self.progress.append(fraction)

    async def end(self, timeout=20):
        await asyncio.wait_for(self.finished.wait(), timeout)
        await asyncio.sleep(0.05)  # nothing follows the last state
        return self.states[-1]

    async def progress_in(self, count):
        """Waits for `count` progress reports: the progress callable has a lane of its own, which may
        not have run them yet when the last state is in."""
        await wait_until(lambda: len(self.progress) >= count)


@pytest.fixture
def hand(request, firmware):
    """A simulated hand of the model named by the test's `model` parameter, with the process set to
    its firmware type."""
    model, fw_type = MODELS[request.param]
    firmware(fw_type)
    with SimHand(model()) as sim:
        yield sim


@pytest.fixture
def silence_limit():
    hooks = qz_device_sdk._testing
    hooks.set_dfu_silence_limit_ms(SHORT_SILENCE_MS)
    yield
    hooks.set_dfu_silence_limit_ms(10_000)


def image_file(tmp_path, protocol, image, name="fw.bin", **trailer):
    path = tmp_path / name
    path.write_bytes(image if protocol == "bootloader" else ota_file(image, **trailer))
    return str(path)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def expected_progress(size, chunk):
    """(offset + length) / size in single precision for every chunk but the first."""
    return [f32(min(offset + chunk, size) / size) for offset in range(chunk, size, chunk)]


@pytest.mark.parametrize("hand, protocol, size, speed", [
    pytest.param("v2", "bootloader", 61, 460800, id="bootloader_smallest_file"),
    pytest.param("v2", "bootloader", 1000, 460800, id="bootloader_padded_last_chunk"),
    pytest.param("v1", "ota", 493, 115200, id="ota_smallest_file_one_chunk"),
    pytest.param("v1", "ota", 2000, 115200, id="ota_padded_last_chunk"),
    pytest.param("v1touch", "ota", 998, 115200, id="ota_v1touch_two_full_chunks"),
], indirect=["hand"])
async def test_update_end_to_end(hand, tmp_path, caplog, protocol, size, speed):
    caplog.set_level(logging.DEBUG)
    image = os.urandom(size)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    assert await client.start_dfu(1, image_file(tmp_path, protocol, image), 0, reports.state, reports.step) == ()
    assert await reports.end() == COMPLETED
    progress = expected_progress(size, 60 if protocol == "bootloader" else 499)
    await reports.progress_in(len(progress))
    assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert reports.slaves == {1}
    assert all(type(s) is int for s in reports.states)
    assert reports.progress == progress
    assert reports.progress == sorted(reports.progress)

    update = hand.updates[-1]
    assert (update.protocol, update.line_speed, update.outcome) == (protocol, speed, "completed")
    assert update.image == image
    assert ENTER_OTA == hand.requests()[-1][:-2]
    # The update let go of the port: the hand is a Modbus hand again, reached by a new client.
    assert await vorak.PyModbusClient(hand.port, BAUD, 1).get_device_sn(1) == "SN12345"
    assert records(caplog, CLIENT, logging.DEBUG) == (
        [f"DFU state: {s}" for s in ("Starting", "Started", "Transfer")]
        + [f"DFU progress: {f32(p * 100):.2f}%" for p in reports.progress] + ["DFU state: Completed"])


@pytest.mark.parametrize("hand, protocol, fault", [
    pytest.param("v2", "bootloader", DfuFault.split(), id="bootloader_split_answers"),
    pytest.param("v2", "bootloader", DfuFault.glued(), id="bootloader_two_answers_in_one_read"),
    pytest.param("v1", "ota", DfuFault.split(), id="ota_split_answers"),
    pytest.param("v1", "ota", DfuFault.glued(), id="ota_two_answers_in_one_read"),
    # A board that finds a chunk garbled now and then asks for it again: well below the bound.
    pytest.param("v2", "bootloader", DfuFault.resends(3), id="bootloader_chunk_asked_for_three_more_times"),
    pytest.param("v1", "ota", DfuFault.resends(3), id="ota_chunk_asked_for_three_more_times"),
], indirect=["hand"])
async def test_answers_split_glued_or_repeated_still_complete(hand, tmp_path, protocol, fault):
    image = os.urandom(700)
    hand.inject_dfu(fault)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    await client.start_dfu(1, image_file(tmp_path, protocol, image), 0, reports.state, reports.step)
    assert await reports.end() == COMPLETED
    assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert hand.updates[-1].image == image


@pytest.mark.parametrize("hand, protocol, fault, outcome, text", [
    pytest.param("v2", "bootloader", DfuFault.refuse_start(), "refused", "Start Upgrade: pwd error",
                 id="bootloader_start_refused"),
    pytest.param("v2", "bootloader", DfuFault.bad_crc(), "bad_crc",
                 "DFU aborted: the hand refused the image, Transfer Done status: 1", id="bootloader_bad_crc"),
    pytest.param("v1", "ota", DfuFault.bad_crc(), "bad_crc",
                 "DFU aborted: the hand found the image's CRC wrong, cmd_code: 3", id="ota_bad_crc"),
    pytest.param("v2", "bootloader", DfuFault.silence(after=2), "silent",
                 f"DFU aborted: no answer from the hand for {SHORT_SILENCE_MS} ms", id="bootloader_silent_mid_transfer"),
    pytest.param("v1", "ota", DfuFault.silence(after=1), "silent",
                 f"DFU aborted: no answer from the hand for {SHORT_SILENCE_MS} ms", id="ota_silent_mid_transfer"),
    pytest.param("v1", "ota", DfuFault.refuse_start(), "refused",
                 f"DFU aborted: no answer from the hand for {SHORT_SILENCE_MS} ms", id="ota_start_refused"),
], indirect=["hand"])
async def test_failed_transfer_is_aborted_and_lets_go_of_the_port(hand, tmp_path, caplog, silence_limit, protocol,
                                                                  fault, outcome, text):
    caplog.set_level(logging.DEBUG)
    hand.inject_dfu(fault)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    await client.start_dfu(1, image_file(tmp_path, protocol, os.urandom(1500)), 0, reports.state, reports.step)
    assert await reports.end() == ABORTED
    assert reports.states[0] == STARTING and reports.states.count(ABORTED) == 1
    assert hand.updates[-1].outcome == outcome
    assert hand.updates[-1].image is None
    assert text in [r.getMessage() for r in caplog.records if r.name == OTA]
    # One Warn or Error record says why it ended.
    assert len([r for r in caplog.records if r.name == OTA and r.levelno >= logging.WARNING
                and r.getMessage().startswith("DFU aborted: ")]) == 1
    assert await vorak.PyModbusClient(hand.port, BAUD, 1).get_device_sn(1) == "SN12345"


# The silence limit stays at its default: each of these hands answers at once, every time.
@pytest.mark.parametrize("hand, protocol, fault, text", [
    pytest.param("v1", "ota", DfuFault.offset_zero_for_ever(),
                 "DFU aborted: the hand asked 6 times in a row for data it had already answered for, offset: 0",
                 id="ota_offset_zero_for_ever"),
    pytest.param("v2", "bootloader", DfuFault.offset_zero_for_ever(),
                 "DFU aborted: the hand asked 6 times in a row for data it had already answered for, offset: 0",
                 id="bootloader_offset_zero_for_ever"),
    pytest.param("v2", "bootloader", DfuFault.restarts_for_ever(),
                 "DFU aborted: the bootloader restarted the update 4 times", id="bootloader_device_info_for_ever"),
], indirect=["hand"])
async def test_hand_going_round_in_circles_is_aborted_and_gives_the_line_back(hand, tmp_path, caplog, protocol, fault,
                                                                              text):
    caplog.set_level(logging.DEBUG)
    hand.inject_dfu(fault)
    updating = vorak.PyModbusClient(hand.port, BAUD, 1)
    other = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    await updating.start_dfu(1, image_file(tmp_path, protocol, os.urandom(3000)), 0, reports.state, reports.step)
    read = asyncio.ensure_future(other.get_device_sn(1))  # waits for the line
    assert await reports.end(timeout=25) == ABORTED
    assert reports.states.count(ABORTED) == 1
    assert text in records(caplog, OTA, logging.ERROR)
    assert await asyncio.wait_for(read, 10) == "SN12345"
    assert hand.updates[-1].outcome == "looped"


# What the board says without asking for anything is no answer the update waits for: it does not
# push the silence limit back for good.
@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_hand_that_talks_without_asking_for_data_is_aborted_at_the_silence_limit(hand, tmp_path, caplog,
                                                                                     silence_limit):
    caplog.set_level(logging.DEBUG)
    hand.inject_dfu(DfuFault.chatters())
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    other = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    await client.start_dfu(1, image_file(tmp_path, "ota", os.urandom(3000)), 0, reports.state, reports.step)
    assert await reports.end(timeout=10) == ABORTED
    assert f"DFU aborted: no answer from the hand for {SHORT_SILENCE_MS} ms" in records(caplog, OTA, logging.ERROR)
    assert records(caplog, OTA, logging.INFO).count("Device entered OTA prep mode") > 10
    assert await asyncio.wait_for(other.get_device_sn(1), 10) == "SN12345"
    assert hand.updates[-1].outcome == "looped"


# A hand is its port and its slave id, whichever client reaches it: the second update waits for the
# first procedure only, not for its transfer, and is refused while that runs.
@pytest.mark.parametrize("hand, protocol", PROTOCOLS, indirect=["hand"])
async def test_second_client_of_the_port_is_refused_while_the_hand_is_updated(hand, tmp_path, caplog, protocol):
    caplog.set_level(logging.DEBUG)
    image = os.urandom(3000)
    path = image_file(tmp_path, protocol, image)
    hand.inject_dfu(DfuFault.split())  # every answer a few ms late: the transfer takes a while
    first_client = vorak.PyModbusClient(hand.port, BAUD, 1)
    second_client = vorak.PyModbusClient(hand.port, BAUD, 1)
    first, second = Reports(), Reports()
    started = asyncio.ensure_future(first_client.start_dfu(1, path, 0, first.state, first.step))
    refused = asyncio.ensure_future(second_client.start_dfu(1, path, 0, second.state, second.step))
    with pytest.raises(RuntimeError, match="^Error starting DFU: dfu is not available$"):
        await refused
    assert started.done() and started.result() == ()
    assert not first.finished.is_set()
    [warning] = records(caplog, OTA, logging.WARNING)
    assert re.fullmatch(r"start_dfu, while dfu is not available for slave\[1\], state: (Starting|Started|Transfer)",
                        warning)
    assert records(caplog, CLIENT, logging.INFO) == ["Error starting DFU: dfu is not available"]
    # The refused client's port is untouched: its read waits for the transfer, then goes out.
    assert await second_client.get_device_sn(1) == "SN12345"
    assert first.finished.is_set()
    assert await first.end() == COMPLETED
    assert second.states == []
    assert len(hand.updates) == 1
    assert (hand.updates[0].outcome, hand.updates[0].image) == ("completed", image)


@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_second_update_waits_and_is_refused_while_the_first_runs(hand, tmp_path, caplog, silence_limit):
    caplog.set_level(logging.DEBUG)
    path = image_file(tmp_path, "bootloader", os.urandom(1500))
    hand.inject_dfu(DfuFault.silence(after=3))  # the first update hangs until the silence limit
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    first, second = Reports(), Reports()
    started = client.start_dfu(1, path, 0, first.state, first.step)
    refused = client.start_dfu(1, path, 0, second.state, second.step)
    assert await started == ()
    with pytest.raises(RuntimeError, match="^Error starting DFU: dfu is not available$"):
        await refused
    assert records(caplog, OTA, logging.WARNING)[0].startswith("start_dfu, while dfu is not available for slave[1], "
                                                               "state: ")
    assert second.states == []
    assert await first.end() == ABORTED

    # Once the first has ended, the slave can be updated again (the hand reset into Modbus mode).
    image = os.urandom(500)
    third = Reports()
    await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, image_file(tmp_path, "bootloader", image, "b.bin"), 0,
                                                           third.state, third.step)
    assert await third.end() == COMPLETED
    assert hand.updates[-1].image == image


@pytest.mark.parametrize("hand, protocol", PROTOCOLS, indirect=["hand"])
async def test_other_client_of_the_port_waits_for_the_end_of_the_update(hand, tmp_path, caplog, protocol):
    caplog.set_level(logging.DEBUG)
    image = os.urandom(3000)
    hand.inject_dfu(DfuFault.split())  # every answer a few ms late: the transfer takes a while
    updating = vorak.PyModbusClient(hand.port, BAUD, 1)
    other = vorak.PyModbusClient(hand.port, BAUD, 1)
    assert await other.get_device_sn(1) == "SN12345"  # the line was idle: read from this loop
    sn_request = hand.requests()[-1]
    reports = Reports()
    await updating.start_dfu(1, image_file(tmp_path, protocol, image), 0, reports.state, reports.step)

    read = asyncio.ensure_future(other.get_device_sn(1))
    with pytest.raises(RuntimeError, match=r"^Error getting device sn: serial port \S+ is closed$"):
        await updating.get_device_sn(1)
    assert not reports.finished.is_set()  # the updating client's own call did not wait for the end
    assert not read.done()
    assert await reports.end() == COMPLETED
    assert await asyncio.wait_for(read, 10) == "SN12345"

    update = hand.updates[-1]
    assert (update.outcome, update.image) == ("completed", image)
    # The other client's read went out once, after the update: none of it reached the hand in update
    # mode, and the line was back at the Modbus clients' rate.
    *_, enter, sn_read = hand.requests()
    assert enter[:-2] == ENTER_OTA and sn_read == sn_request
    assert sn_read not in update.received
    assert hand.line_speed() == BAUD
    assert records(caplog, "qz_device_sdk::modbus::modbus_ctx", logging.WARNING) == []


class RateWatch:
    """The rates the port is set to while the hand is in an update, looked at every millisecond."""

    def __init__(self, hand):
        self.rates = set()
        self._hand, self._stop = hand, threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self._stop.wait(0.001):
            update = self._hand.updating()
            if update is None:
                continue
            rate = self._hand.line_speed()
            if self._hand.updating() is update:  # not read just after the hand's last answer
                self.rates.add(rate)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)


def _when_chunks_taken(hand, count):
    """Holds the hand, once it has taken `count` data chunks, until the returned `go_on` is set;
    `midway` is set then."""
    loop = asyncio.get_running_loop()
    midway, go_on = asyncio.Event(), threading.Event()

    def on_chunk(update):
        if len(update.chunks) == count:
            loop.call_soon_threadsafe(midway.set)
            go_on.wait(10)

    hand.on_chunk = on_chunk
    return midway, go_on


NEW_RATE = 19200  # neither the update's rate nor the first client's


async def _client(port, tmp_path):
    return vorak.PyModbusClient(port, NEW_RATE, 1)


async def _client_by_symlink(port, tmp_path):
    os.symlink(port, tmp_path / "hand")
    return vorak.PyModbusClient(str(tmp_path / "hand"), NEW_RATE, 1)


# A client made while an update runs sets the port's rate only once the update has ended, before
# its first request: the hand hears nothing at another rate meanwhile.
@pytest.mark.parametrize("protocol", ["bootloader", "ota"])
@pytest.mark.parametrize("make", [
    pytest.param(_client, id="constructor"),
    pytest.param(lambda port, d: vorak.modbus_open(port, vorak.Baudrate.Baud19200, 1), id="modbus_open"),
    pytest.param(_client_by_symlink, id="constructor_by_symlink"),
])
async def test_client_made_during_an_update_sets_its_rate_after_it(tmp_path, firmware, caplog, protocol, make):
    caplog.set_level(logging.DEBUG)
    model, fw_type = MODELS["v2" if protocol == "bootloader" else "v1"]
    firmware(fw_type)
    image = os.urandom(3000)
    with SimHand(model()) as hand, RateWatch(hand) as watch:
        midway, go_on = _when_chunks_taken(hand, 3)
        reports = Reports()
        await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, image_file(tmp_path, protocol, image), 0,
                                                               reports.state, reports.step)
        await asyncio.wait_for(midway.wait(), 10)
        client = await make(hand.port, tmp_path)
        read = asyncio.ensure_future(client.get_device_sn(1))
        go_on.set()
        assert await reports.end() == COMPLETED
        assert await asyncio.wait_for(read, 10) == "SN12345"
        assert hand.line_speed() == NEW_RATE
    update = hand.updates[-1]
    assert (update.outcome, update.image) == ("completed", image)
    assert update.line_speed == (460800 if protocol == "bootloader" else 115200)
    assert watch.rates == {update.line_speed}
    # The new client's request went out after the update, at its own rate.
    assert hand.request_speeds() == [BAUD, NEW_RATE]
    assert "its settings wait for the firmware update on it to end" in " ".join(
        records(caplog, "qz_device_sdk.modbus.modbus_ctx", logging.DEBUG))


def _trailer_file(tmp_path, size_field):
    data = bytearray(os.urandom(600))
    data[-20:-16] = struct.pack(">I", size_field)
    path = tmp_path / "trailer.bin"
    path.write_bytes(bytes(data))
    return str(path)


def _fifo(d):
    os.mkfifo(d / "fw.fifo")
    return str(d / "fw.fifo")


def _symlink_to_fifo(d):
    os.symlink(_fifo(d), d / "fw.bin")
    return str(d / "fw.bin")


def _socket(d):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "fw.sock"))
    return str(d / "fw.sock")


@pytest.mark.parametrize("hand, path, kind", [
    pytest.param("v2", _fifo, "a FIFO", id="fifo_without_writer"),
    pytest.param("v1", _fifo, "a FIFO", id="ota_fifo_without_writer"),
    pytest.param("v2", _symlink_to_fifo, "a FIFO", id="symlink_to_fifo"),
    pytest.param("v2", _socket, "a socket", id="socket"),
    pytest.param("v2", lambda d: "/dev/null", "a character device", id="character_device"),
], indirect=["hand"])
async def test_path_that_is_not_a_regular_file_is_refused_at_once(hand, tmp_path, caplog, path, kind):
    caplog.set_level(logging.DEBUG)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    target = path(tmp_path)
    text = f"Error starting DFU: Not a regular file: {kind}"
    try:
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            # Opening a FIFO for reading waits for a writer: the update must not.
            await asyncio.wait_for(client.start_dfu(1, target, 0, reports.state, reports.step), 1)
    finally:
        _free_a_reader_waiting_on(target)
    assert records(caplog, CLIENT, logging.INFO) == [text]
    # The line was given back at once: the same client's next read goes out.
    assert await asyncio.wait_for(client.get_device_sn(1), 5) == "SN12345"
    assert reports.states == [] and hand.updates == []
    assert len(hand.requests()) == 1  # the read: nothing of an update went out


def _free_a_reader_waiting_on(path):
    """Lets an open of the FIFO for reading go on, so that a failing test leaves no thread stuck."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def _sparse_ota_file(tmp_path, size):
    """A file of `size` bytes, nearly all a hole, whose trailer claims the whole file as the image
    (as much of it as 32 bits say)."""
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - 20)
        f.write(struct.pack(">I", min(size, 0xFFFFFFFF)) + bytes(16))
    return str(path)


def _peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# Each protocol's bound is what its size fields carry: 24 bits for the bootloader, 32 for the OTA
# exchange (whose images past 16 MiB are sent, below).
@pytest.mark.parametrize("hand, size, text", [
    pytest.param("v2", 1 << 24, "File size too large: 16777216 bytes, the bootloader takes at most 16777215",
                 id="bootloader_over_24_bits"),
    pytest.param("v1", (1 << 32) + 20,
                 "File size too large: 4294967316 bytes, the OTA exchange takes at most 4294967295",
                 id="ota_over_32_bits"),
], indirect=["hand"])
async def test_file_over_the_size_bound_is_refused_before_it_is_read(hand, tmp_path, caplog, size, text):
    caplog.set_level(logging.DEBUG)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    peak = _peak_rss()
    with pytest.raises(RuntimeError, match=f"^Error starting DFU: {text}$"):
        await client.start_dfu(1, _sparse_ota_file(tmp_path, size), 0, reports.state, reports.step)
    assert _peak_rss() - peak < 64 << 20
    assert records(caplog, OTA, logging.INFO) == [f"load_dfu_file, file_size: {size}"]
    assert reports.states == [] and hand.requests() == [] and hand.updates == []
    assert await client.get_device_sn(1) == "SN12345"


def _ota_file_with_tail(tmp_path, size, tail):
    """An OTA file whose image of `size` bytes is a hole but for its last bytes, `tail`."""
    path = tmp_path / "tail.bin"
    with open(path, "wb") as f:
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail + struct.pack(">I", size) + bytes(16))
    return str(path)


@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_ota_image_past_16_mib_sends_the_chunk_asked_for_at_its_offset(hand, tmp_path):
    size = 17 << 20
    tail = os.urandom(100)
    hand.inject_dfu(DfuFault.asks_for(size - 100))
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    await client.start_dfu(1, _ota_file_with_tail(tmp_path, size, tail), 0, reports.state, reports.step)
    assert await reports.end() == COMPLETED
    await reports.progress_in(1)
    assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert hand.updates[-1].chunks == [(size - 100, tail)]
    assert reports.progress == [1.0]


@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_ota_file_of_a_gib_is_read_chunk_by_chunk(hand, tmp_path):
    size = 1 << 30
    # From the start to the last whole chunk before the trailer, spread over the file.
    offsets = (0, *(k << 26 for k in range(1, 16)), size - 20 - 499)
    hand.inject_dfu(DfuFault.asks_for(*offsets))
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    peak = _peak_rss()
    await client.start_dfu(1, _sparse_ota_file(tmp_path, size), 0, reports.state, reports.step)
    assert await reports.end() == COMPLETED
    assert _peak_rss() - peak < 64 << 20
    assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert hand.updates[-1].chunks == [(offset, bytes(499)) for offset in offsets]


def _same_crc(image, at, fix):
    """`image` with its byte at `at` changed, and the four bytes from `fix` set so that its CRC-32 stays."""
    zero = crc32_words(bytes(len(image)))

    def change(flips):  # what flipping these bits does to the CRC (it is linear in them)
        d = bytearray(len(image))
        for byte, bit in flips:
            d[byte] ^= 1 << bit
        return crc32_words(bytes(d)) ^ zero

    basis = {}  # leading bit: (what a set of the 32 bits at `fix` does, that set)
    for i in range(32):
        v, m = change([(fix + i // 8, i % 8)]), 1 << i
        while v and v.bit_length() - 1 in basis:
            bv, bm = basis[v.bit_length() - 1]
            v, m = v ^ bv, m ^ bm
        if v:
            basis[v.bit_length() - 1] = (v, m)
    v, m = change([(at, 0)]), 0
    while v:
        bv, bm = basis[v.bit_length() - 1]
        v, m = v ^ bv, m ^ bm
    changed = bytearray(image)
    changed[at] ^= 1
    for i in range(32):
        if m >> i & 1:
            changed[fix + i // 8] ^= 1 << (i % 8)
    assert crc32_words(bytes(changed)) == crc32_words(image) and changed != image
    return bytes(changed)


def _in_place(path, data):
    with open(path, "r+b") as f:
        f.write(data)


def _beside(path, data):
    other = path + ".new"
    Path(other).write_bytes(data)
    return other


def _appended(path, data):
    with open(path, "ab") as f:
        f.write(data)


CHANGED = "DFU aborted: the image file {} changed during the update"
CUT = r"DFU aborted: cannot read the image at offset \d+: unexpected end of file"


# The OTA image file changed once the hand has taken 3 of its 21 chunks: no chunk that differs from
# the image the update began with goes out. A change of the image ends the update before the next
# chunk; a file whose image is as it was goes on with it.
@pytest.mark.parametrize("change, outcome, why", [
    pytest.param(lambda path, image: _in_place(path, ota_file(os.urandom(len(image)))), ABORTED, CHANGED,
                 id="overwritten_in_place"),
    # Changed past the chunks sent, the hand's CRC check would take it.
    pytest.param(lambda path, image: _in_place(path, ota_file(_same_crc(image, 6000, 8000))), ABORTED, CHANGED,
                 id="overwritten_keeping_its_crc"),
    pytest.param(lambda path, image: shutil.copyfile(_beside(path, ota_file(os.urandom(len(image)))), path), ABORTED,
                 CHANGED, id="copied_over"),
    pytest.param(lambda path, image: os.truncate(path, 3000), ABORTED, CUT, id="truncated"),
    pytest.param(lambda path, image: os.replace(_beside(path, ota_file(os.urandom(len(image)))), path), COMPLETED,
                 None, id="renamed_over"),
    pytest.param(lambda path, image: os.unlink(path), COMPLETED, None, id="deleted"),
    pytest.param(lambda path, image: _appended(path, os.urandom(1000)), COMPLETED, None, id="grown"),
    pytest.param(lambda path, image: os.utime(path, (0, 0)), COMPLETED, None, id="touched"),
])
@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_ota_image_changed_during_the_update(hand, tmp_path, caplog, change, outcome, why):
    caplog.set_level(logging.DEBUG)
    image = os.urandom(10_000)
    path = image_file(tmp_path, "ota", image)
    hand.on_chunk = lambda update: change(path, image) if len(update.chunks) == 3 else None
    reports = Reports()
    await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, reports.state, reports.step)
    assert await reports.end() == outcome
    assert reports.states == [STARTING, STARTED, TRANSFER, outcome]
    update = hand.updates[-1]
    assert all(data == image[offset:offset + len(data)] for offset, data in update.chunks)
    errors = records(caplog, OTA, logging.ERROR)
    if outcome == COMPLETED:
        assert (update.outcome, update.image, errors) == ("completed", image, [])
        assert len(update.chunks) == 21
        assert await vorak.PyModbusClient(hand.port, BAUD, 1).get_device_sn(1) == "SN12345"
    else:
        [error] = errors
        if why == CUT:  # as before: the chunk that can no longer be read ends it
            assert re.fullmatch(why, error)
        else:
            assert error == why.format(path)
            assert len(update.chunks) == 3


class MetadataChurn:
    """Changes the file's metadata every 100 ms on a thread of its own, in turn: its times
    (touched), its mode (chmod-ed) and its size (appended to); `changes` counts them."""

    def __init__(self, path):
        self.path, self.changes = path, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.1):
            kind = self.changes % 3
            if kind == 0:
                os.utime(self.path, ns=(time.time_ns(), time.time_ns()))
            elif kind == 1:
                os.chmod(self.path, 0o600 if self.changes % 2 else 0o644)
            else:
                _appended(self.path, b"more")
            self.changes += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# The OTA image file is touched, chmod-ed and appended to every 100 ms for the whole transfer, which
# the hand paces to last over 2 s: the update completes with the image it began with, however often
# that comes. Its bytes changed among all that (at the hand's 30th chunk, well past the chunks sent)
# still end it before another chunk goes out, with its record.
@pytest.mark.parametrize("bytes_changed", [pytest.param(False, id="metadata_only"),
                                           pytest.param(True, id="bytes_changed_too")])
@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_ota_image_file_whose_metadata_keeps_changing(hand, tmp_path, caplog, bytes_changed):
    caplog.set_level(logging.DEBUG)
    image = os.urandom(50 * 499)
    path = image_file(tmp_path, "ota", image)
    hand.inject_dfu(DfuFault.slow(0.05))
    if bytes_changed:
        hand.on_chunk = lambda update: _in_place(path, ota_file(_same_crc(image, 40 * 499, 45 * 499))) \
            if len(update.chunks) == 30 else None
    reports = Reports()
    with MetadataChurn(path) as churn:
        await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, reports.state, reports.step)
        outcome = await reports.end(timeout=30)
    update = hand.updates[-1]
    assert all(data == image[offset:offset + len(data)] for offset, data in update.chunks)
    errors = records(caplog, OTA, logging.ERROR)
    if bytes_changed:
        assert outcome == ABORTED
        assert errors == [CHANGED.format(path)]
        assert len(update.chunks) == 30
        assert churn.changes >= 10
    else:
        assert outcome == COMPLETED and errors == []
        assert (update.outcome, update.image) == ("completed", image)
        assert churn.changes >= 20


# The file of an update that waits for the line (another hand's update on the port holds it) cannot
# serve: the update fails then and there, while the other goes on.
async def test_update_whose_file_cannot_serve_fails_at_once_while_another_holds_the_line(tmp_path, firmware):
    firmware(F.V1Standard)
    with SimHand([V1Hand(slave_id=1), V1Hand(slave_id=2)]) as line:
        line.inject_dfu(DfuFault.slow(0.05))
        first, second = Reports(), Reports()
        await vorak.PyModbusClient(line.port, BAUD, 1).start_dfu(
            1, image_file(tmp_path, "ota", os.urandom(40 * 499)), 0, first.state, first.step)
        with pytest.raises(RuntimeError, match="^Error starting DFU: File size too small$"):
            await vorak.PyModbusClient(line.port, BAUD, 2).start_dfu(
                2, image_file(tmp_path, "bootloader", bytes(512), "small.bin"), 0, second.state, second.step)
        assert not first.finished.is_set()
        assert await first.end() == COMPLETED
        assert second.states == [] and len(line.updates) == 1


@pytest.mark.parametrize("model", ["v2", "v1"])
async def test_two_hands_with_one_slave_id_on_two_ports_update_at_once(tmp_path, firmware, model):
    make, fw_type = MODELS[model]
    protocol = "bootloader" if model == "v2" else "ota"
    firmware(fw_type)
    with SimHand(make()) as left, SimHand(make()) as right:
        hands = (left, right)
        for hand in hands:
            hand.inject_dfu(DfuFault.split())  # every answer a few ms late: the transfers overlap
        images = [os.urandom(3000), os.urandom(2500)]
        reports = [Reports(), Reports()]
        await asyncio.gather(*(
            vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(
                1, image_file(tmp_path, protocol, image, f"fw{i}.bin"), 0, r.state, r.step)
            for i, (hand, image, r) in enumerate(zip(hands, images, reports))))
        assert not any(r.finished.is_set() for r in reports)  # neither waited for the other's transfer
        assert [await r.end() for r in reports] == [COMPLETED, COMPLETED]
        for hand, image, r in zip(hands, images, reports):
            assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED]
            assert len(hand.updates) == 1
            assert (hand.updates[0].outcome, hand.updates[0].image) == ("completed", image)


@pytest.mark.parametrize("hand, path, wait, text", [
    pytest.param("v2", lambda d: "", 0, "file path is empty", id="empty_path"),
    pytest.param("v2", lambda d: str(d / "missing.bin"), 0, "file not exists", id="missing_file"),
    pytest.param("v2", lambda d: str(d / "no_dir" / "fw.bin"), 0, "file not exists", id="missing_directory"),
    pytest.param("v2", lambda d: str(d), 0, "Is a directory", id="directory"),
    pytest.param("v2", lambda d: image_file(d, "bootloader", bytes(60)), 0, "File size too small",
                 id="bootloader_60_bytes"),
    pytest.param("v1", lambda d: image_file(d, "bootloader", bytes(512)), 0, "File size too small", id="ota_512_bytes"),
    pytest.param("v1", lambda d: _trailer_file(d, 0), 0, "Invalid image size in the file trailer: 0 (file size 600)",
                 id="ota_trailer_size_zero"),
    pytest.param("v1", lambda d: _trailer_file(d, 601), 0,
                 "Invalid image size in the file trailer: 601 (file size 600)", id="ota_trailer_size_beyond_file"),
    pytest.param("v1", lambda d: image_file(d, "ota", bytes(600)), 86401,
                 "wait_secs 86401 is over the limit of 86400 seconds (one day)", id="ota_wait_over_a_day"),
], indirect=["hand"])
async def test_update_that_cannot_start_leaves_hand_and_client_as_they_were(hand, tmp_path, caplog, path, wait, text):
    caplog.set_level(logging.DEBUG)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    reports = Reports()
    with pytest.raises(RuntimeError) as info:
        await client.start_dfu(1, path(tmp_path), wait, reports.state, reports.step)
    assert str(info.value) == "Error starting DFU: " + text
    assert records(caplog, CLIENT, logging.INFO) == ["Error starting DFU: " + text]
    await asyncio.sleep(0.05)
    assert reports.states == [] and reports.progress == []
    assert hand.requests() == [] and hand.updates == []
    assert await client.get_device_sn(1) == "SN12345"


@pytest.mark.parametrize("hand, protocol, wait, least, most", [
    pytest.param("v2", "bootloader", 2**64 - 1, 0.0, 5.0, id="bootloader_ignores_the_wait"),
    pytest.param("v1", "ota", 1, 1.0, 6.0, id="ota_waits_before_reopening"),
], indirect=["hand"])
async def test_wait_for_update_mode(hand, tmp_path, protocol, wait, least, most):
    reports = Reports()
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    started = asyncio.get_running_loop().time()
    await asyncio.wait_for(client.start_dfu(1, image_file(tmp_path, protocol, os.urandom(600)), wait, reports.state,
                                            reports.step), most)
    assert asyncio.get_running_loop().time() - started >= least
    assert await reports.end() == COMPLETED


async def _cancel_before_it_runs(call, hand):
    async def awaiting():
        return await call()

    task = asyncio.ensure_future(awaiting())
    task.cancel()  # before the task's first step: start_dfu is never called
    return task


def _cancel_after(seconds):
    async def cancel(call, hand):
        future = call()
        if seconds:
            await asyncio.sleep(seconds)
        future.cancel()
        return future
    return cancel


async def _cancel_once_sent(call, hand):
    # Once the hand has the update's first request, which it answers late: the update has the line,
    # however long it took to get there.
    future = call()
    await wait_until(lambda: hand.requests(), timeout=20)
    future.cancel()
    return future


# A cancelled start_dfu either sent nothing to the hand and reported nothing, or the update it began
# goes on to its end as the callbacks tell; an update that ends Aborted says why. Either way the hand
# is reachable afterwards, once the update has ended where it went on.
@pytest.mark.parametrize("hand, protocol, wait, cancel, fault, ends", [
    pytest.param("v2", "bootloader", 0, _cancel_before_it_runs, None, [None], id="before_it_first_runs"),
    pytest.param("v2", "bootloader", 0, 0, None, [None, COMPLETED], id="bootloader_at_once"),
    pytest.param("v1", "ota", 0, 0, None, [None, COMPLETED], id="ota_at_once"),
    # The hand answers the update's first request 50 ms late: it has gone out when the cancel comes.
    pytest.param("v2", "bootloader", 0, _cancel_once_sent, Fault.late(0.05), [COMPLETED], id="bootloader_once_sent"),
    pytest.param("v1", "ota", 0, _cancel_once_sent, Fault.late(0.05), [COMPLETED], id="ota_once_sent"),
    # The hand is in update mode by then; the procedure waits for it.
    pytest.param("v1", "ota", 1, 0.5, None, [COMPLETED], id="ota_while_it_waits_for_update_mode"),
    pytest.param("v1", "ota", 1, 0.5, DfuFault.refuse_start(), [ABORTED], id="ota_while_it_waits_then_refused"),
], indirect=["hand"])
async def test_cancelled_start_sends_nothing_or_goes_on_to_its_end(hand, tmp_path, caplog, silence_limit, protocol,
                                                                   wait, cancel, fault, ends):
    caplog.set_level(logging.DEBUG)
    if isinstance(fault, DfuFault):
        hand.inject_dfu(fault)
    elif fault:
        hand.inject(fault)
    image = os.urandom(3000)
    path = image_file(tmp_path, protocol, image)
    client, reports = vorak.PyModbusClient(hand.port, BAUD, 1), Reports()
    call = lambda: client.start_dfu(1, path, wait, reports.state, reports.step)  # noqa: E731
    cancelled = await (cancel if callable(cancel) else _cancel_after(cancel))(call, hand)
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    # Waits for the line: after the procedure, and after the transfer where one went on.
    assert await asyncio.wait_for(vorak.PyModbusClient(hand.port, BAUD, 1).get_device_sn(1), 20) == "SN12345"
    end = await reports.end() if reports.states else None
    assert end in ends
    if end is None:
        assert (reports.states, hand.updates) == ([], [])
        assert [r[:-2] for r in hand.requests()] == [bytes.fromhex("01 04 0b c2 00 0a")]  # the read only
    elif end == COMPLETED:
        assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert hand.updates[-1].image == image
    else:
        assert reports.states.count(ABORTED) == 1
        assert any(r.levelno >= logging.WARNING and r.getMessage().startswith("DFU aborted: ")
                   for r in caplog.records if r.name == OTA)


@pytest.mark.parametrize("hand", ["v1"], indirect=True)
async def test_protobuf_firmware_is_refused_after_starting(hand, tmp_path, firmware, caplog):
    firmware(F.RS485Protobuf)
    reports = Reports()
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    with pytest.raises(Exception) as info:
        await client.start_dfu(1, image_file(tmp_path, "ota", os.urandom(600)), 0, reports.state, reports.step)
    assert not isinstance(info.value, RuntimeError)
    assert str(info.value) == "rust future panicked: assertion failed: Self::is_modbus()"
    assert await reports.end() == ABORTED
    assert reports.states == [STARTING, ABORTED]
    assert hand.requests() == []
    assert records(caplog, OTA, logging.ERROR) == ["DFU aborted: assertion failed: Self::is_modbus()"]


# Once Starting is reported, a procedure that cannot hand the update to a transfer ends it Aborted
# with an Error record saying why, besides the caller's error: here the port's name is gone when the
# procedure opens it again for the transfer.
@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_port_gone_before_the_transfer_is_aborted_with_its_record(hand, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    os.symlink(hand.port, tmp_path / "hand")
    client = vorak.PyModbusClient(str(tmp_path / "hand"), BAUD, 1)
    os.unlink(tmp_path / "hand")
    reports = Reports()
    with pytest.raises(RuntimeError, match="^Error starting DFU: No such file or directory$"):
        await client.start_dfu(1, image_file(tmp_path, "bootloader", os.urandom(600)), 0, reports.state, reports.step)
    assert await reports.end() == ABORTED
    assert reports.states == [STARTING, ABORTED]
    assert records(caplog, OTA, logging.ERROR) == ["DFU aborted: No such file or directory"]


# A cancel while the procedure waits for the line (another update holds it) leaves hand and
# callbacks untouched.
@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_start_cancelled_while_it_waits_for_the_line_reports_nothing(hand, tmp_path):
    path = image_file(tmp_path, "bootloader", os.urandom(3000))
    hand.inject_dfu(DfuFault.split())  # every answer a few ms late: the transfer takes a while
    first, second = Reports(), Reports()
    await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, first.state, first.step)
    waiting = vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(2, path, 0, second.state, second.step)
    await asyncio.sleep(0.05)
    assert not waiting.done() and not first.finished.is_set()
    waiting.cancel()
    assert await first.end() == COMPLETED
    assert await vorak.PyModbusClient(hand.port, BAUD, 1).get_device_sn(1) == "SN12345"
    assert second.states == []
    assert [r[:-2] for r in hand.requests()].count(ENTER_OTA) == 1  # the first update's only
    assert not any(r[0] == 2 for r in hand.requests())


@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_raising_or_missing_callbacks_are_logged_and_the_update_goes_on(hand, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    calls = []

    def raising(slave, value):
        calls.append(value)
        raise ValueError("callback trouble")

    image = os.urandom(200)
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    await client.start_dfu(1, image_file(tmp_path, "bootloader", image), 0, raising, None)
    await wait_until(lambda: COMPLETED in calls)
    assert calls == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert hand.updates[-1].image == image
    # A failed call's record comes once it has returned, on its callable's lane: 4 states, 3 steps.
    await wait_until(lambda: len(records(caplog, CLIENT, logging.ERROR)) >= 4 + 3)
    failures = records(caplog, CLIENT, logging.ERROR)
    state_failures = [f for f in failures if "ValueError('callback trouble')" in f]
    progress_failures = [f for f in failures if "'NoneType' object is not callable" in f]
    assert len(state_failures) == 4 and len(progress_failures) == 3  # 200 bytes: chunks at 60, 120 and 180
    assert all(f.startswith("Failed to call Python callback: PyErr { type: <class ") for f in failures)
    assert "in raising" in state_failures[0]  # the traceback


async def test_reports_reach_each_callable_in_order_under_a_burst():
    hooks = qz_device_sdk._testing
    reports = Reports()
    steps = 3000
    await hooks.dfu_report_burst(7, reports.state, reports.step, steps, "/dev/ttyUSB7")
    assert await reports.end() == COMPLETED
    await reports.progress_in(steps)
    assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert reports.progress == [f32(f32(k) / f32(steps)) for k in range(1, steps + 1)]
    assert reports.slaves == {7}


@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_a_blocked_progress_callable_tells_what_it_dropped_with_its_update(hand, tmp_path, caplog):
    """The progress callable blocks on its first report while the bootloader sends 8,600 chunks,
    more reports than its lane holds: the drop record names the slave and the client's port, and its
    count and the reports the callable then gets add up to every report made."""
    caplog.set_level(logging.WARNING, logger=CLIENT)
    release, progress = threading.Event(), []
    reports = Reports()

    def step(slave, fraction):
        progress.append(fraction)
        if len(progress) == 1:
            release.wait(30)

    size = 8600 * 60
    client = vorak.PyModbusClient(hand.port, BAUD, 1)
    try:
        await client.start_dfu(1, image_file(tmp_path, "bootloader", os.urandom(size)), 0, reports.state, step)
        assert await reports.end(60) == COMPLETED
    finally:
        release.set()
    made = len(expected_progress(size, 60))
    for _ in range(500):
        if progress[-1] == 1.0:
            break
        await asyncio.sleep(0.02)
    told = [re.fullmatch(r"dfu_progress_cb fell behind, (\d+) reports dropped, slave_id: 1, port: (.*)", m).groups()
            for m in records(caplog, CLIENT, logging.WARNING)]
    assert [port for _, port in told] == [hand.port]
    assert int(told[0][0]) + len(progress) == made
    assert progress == sorted(progress)


@pytest.mark.parametrize("args, error, text", [
    pytest.param((1, "fw.bin", 2.5, None, None), TypeError, "^argument 'wait_secs': ", id="wait_float"),
    pytest.param((1, "fw.bin", -1, None, None), OverflowError, None, id="wait_negative"),
    pytest.param((1, b"fw.bin", 0, None, None), TypeError, "^argument 'dfu_file_path': ", id="path_bytes"),
    # Cut at the NUL, the path would name another file, which the hand would be flashed with.
    pytest.param((1, __file__ + "\0.other", 0, None, None), ValueError, "^embedded null character$", id="path_nul"),
    pytest.param((256, "fw.bin", 0, None, None), OverflowError, "^out of range integral type conversion attempted$",
                 id="slave_256"),
])
def test_argument_errors_raise_at_the_call(args, error, text):
    with SimHand(V2Hand()) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        with pytest.raises(error, match=text):
            client.start_dfu(*args)
        assert sim.requests() == []


@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_forked_child_updates_a_slave_the_parent_updated(hand, tmp_path):
    from test_fork import in_child

    path = image_file(tmp_path, "bootloader", os.urandom(300))
    reports = Reports()
    await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, reports.state, reports.step)
    assert await reports.end() == COMPLETED

    def update_in_child():
        async def run():
            child = Reports()
            await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(1, path, 0, child.state, child.step)
            await child.end(10)
            return child.states
        return asyncio.run(run())

    assert in_child(update_in_child, timeout=30) == [STARTING, STARTED, TRANSFER, COMPLETED]
    assert hand.updates[-1].outcome == "completed"


@pytest.mark.parametrize("hand", ["v2"], indirect=True)
async def test_forked_child_does_not_wait_for_the_parents_update(hand, tmp_path):
    from test_fork import in_child

    ended = tmp_path / "ended"
    hand.on_update_end = lambda record: ended.write_text(record.outcome)
    hand.inject_dfu(DfuFault.split())
    await vorak.PyModbusClient(hand.port, BAUD, 1).start_dfu(
        1, image_file(tmp_path, "bootloader", os.urandom(3000)), 0, None, None)
    assert not ended.exists()  # forked while the parent's transfer holds the line

    def read_in_child():
        # The parent's line is not the child's: a fresh client there needs only the hand back.
        while not ended.exists():
            time.sleep(0.01)
        async def read():
            return await asyncio.wait_for(vorak.PyModbusClient(hand.port, BAUD, 1).get_device_sn(1), 10)
        return asyncio.run(read())

    assert in_child(read_in_child, timeout=30) == "SN12345"
    assert ended.read_text() == "completed"


# Every fault the simulated hands know, and the update mode that cannot play it ("" when both can).
FAULTS = [
    pytest.param(DfuFault.refuse_start(), "", id="refuse_start"),
    pytest.param(DfuFault.bad_crc(), "", id="bad_crc"),
    pytest.param(DfuFault.silence(after=2), "", id="silence"),
    pytest.param(DfuFault.split(), "", id="split"),
    pytest.param(DfuFault.resends(3), "", id="resends"),
    pytest.param(DfuFault.asks_for(0, 499), "bootloader", id="asks_for"),
    pytest.param(DfuFault.offset_zero_for_ever(), "", id="offset_zero_for_ever"),
    pytest.param(DfuFault.restarts_for_ever(), "ota", id="restarts_for_ever"),
    pytest.param(DfuFault.chatters(), "bootloader", id="chatters"),
    pytest.param(DfuFault.glued(), "", id="glued"),
    pytest.param(DfuFault.stops_reading(10), "", id="stops_reading"),
    pytest.param(DfuFault.refuses_for_ever(), "", id="refuses_for_ever"),
    pytest.param(DfuFault.slow(0.1, first=1.0, resends=2), "", id="slow"),
]


def test_the_fault_table_names_every_fault():
    made = {name for name, value in vars(DfuFault).items() if isinstance(value, staticmethod)}
    assert {p.values[0].kind for p in FAULTS} == made


# A fault is refused when it is given to a hand that cannot play it, not dropped when the update runs;
# on a line with both kinds of hand, either may update next.
@pytest.mark.parametrize("fault, refused_by", FAULTS)
@pytest.mark.parametrize("models", [[V2Hand()], [V1Hand()], [V1Hand(slave_id=1), V2Hand(slave_id=2)]],
                         ids=["bootloader", "ota", "both"])
def test_a_fault_a_hand_cannot_play_is_refused_when_given(fault, refused_by, models):
    sim = SimHand(models)  # not started: the fault is checked as it is given
    cannot = [m for m in models if m.UPDATE_PROTOCOL == refused_by]
    if not cannot:
        sim.inject_dfu(fault)
        assert list(sim._dfu_faults) == [fault]
        return
    model = cannot[0]
    text = (f"DfuFault.{fault.kind} cannot be played by {type(model).__name__} (slave {model.slave_id}), "
            f"which updates through its {refused_by}: ")
    with pytest.raises(ValueError, match=re.escape(text) + r"only .+"):
        sim.inject_dfu(DfuFault.split(), fault)
    assert not sim._dfu_faults  # nothing queued: the faults before it are not played either


@pytest.mark.parametrize("make, text", [
    pytest.param(lambda: DfuFault.asks_for(), "asks_for needs at least one offset", id="asks_for_nothing"),
    pytest.param(lambda: DfuFault.asks_for(0, -1), "an offset must be at least 0, not -1", id="asks_for_negative"),
    pytest.param(lambda: DfuFault.silence(after=-1), "after must be at least 0, not -1", id="silence_before_start"),
    pytest.param(lambda: DfuFault.resends(0), "times must be at least 1, not 0", id="resends_none"),
    pytest.param(lambda: DfuFault.stops_reading(0), "chunks must be at least 1, not 0", id="stops_reading_none"),
    pytest.param(lambda: DfuFault.slow(-0.1), "each must be at least 0, not -0.1", id="slow_negative"),
    pytest.param(lambda: DfuFault.slow(0.1, resends=-1), "resends must be at least 0, not -1", id="slow_resends"),
])
def test_a_fault_that_cannot_be_played_is_refused_when_made(make, text):
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        make()


def test_readme_gives_the_longest_a_mib_update_runs_by_the_rule(hooks):
    readme = " ".join((Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    rule = re.search(r"an update runs at most (\d+) s plus (\d+) ms per chunk of its image, and the exchange's own "
                     r"pauses \(in the OTA exchange, (\d+) ms before the firmware information and (\d+) ms before "
                     r"the first chunk, the one at offset 0; the bootloader makes none\)", readme)
    assert rule, "the README states the rule"
    first, chunk, pauses = int(rule[1]) * 1000, int(rule[2]), int(rule[3]) + int(rule[4])
    assert hooks.dfu_time_allowance_ms(True, 60) == first + chunk
    assert hooks.dfu_time_allowance_ms(False, 499) == first + chunk + pauses
    figures = re.search(r"for a 1 MiB image, ([\d,.]+) s \(.*?\) through the bootloader .*? and ([\d,.]+) s "
                        r"\(.*?\) through the OTA exchange", readme)
    assert figures, "the README gives the figures for a 1 MiB image"
    seconds = [float(f.replace(",", "")) for f in figures.groups()]
    assert seconds == [hooks.dfu_time_allowance_ms(bootloader, 1 << 20) / 1000 for bootloader in (True, False)]
