"""A callback that blocks holds up its own later calls and nothing else: while a kit's message-response
callback or a firmware update's state callback waits on an event, 16 hands on lines of their own and
16 other kits answer, at the default worker count and with 2 workers (a 2-core board); once it
returns, its device's later calls follow in order. And a kit whose callback blocks still has every
sample packet buffered, its answers held within a bound.

The scenarios that set the worker count run in a fresh interpreter each (about 2 s apiece); the
simulated hands and kits run in a process of their own."""

import asyncio
import json
import os
import re
import threading

import pytest

import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, uvo, vorak
from bystanders import BAUD, HANDS, KITS, Bystanders, Fleet, in_fresh_interpreter
from conftest import records, wait_until
from tests.sim.kit import SimKit, device_info, kit_frame, pb_bytes, pb_uint, SENSOR_INFO

WORKERS = [pytest.param(None, id="default_workers"), pytest.param(2, id="two_workers")]
STARTING, STARTED, TRANSFER, COMPLETED = 1, 2, 3, 4


def set_workers(workers):
    if workers is not None:
        assert qz_device_sdk._testing.set_bridge_workers(workers)


class Blocking:
    """A callback's first call waits on `release` (30 s at most): `entered` is set meanwhile."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        if len(self.calls) == 1:
            self.entered.set()
            self.release.wait(30)


@pytest.mark.parametrize("workers", WORKERS)
async def test_a_blocked_message_response_callback_holds_up_only_its_kits_answers(request, workers):
    if not in_fresh_interpreter(request):
        return
    set_workers(workers)
    with Fleet(hands=HANDS, kits=KITS + 1) as fleet:
        bystanders = Bystanders(fleet.hands, fleet.kits[1:])
        blocked = Blocking()
        qz_device_sdk.set_msg_resp_callback(
            lambda device_id, text: blocked(text) if device_id == "blocked" else bystanders.heard(device_id, text))
        try:
            await bystanders.open()
            kit = uvo.PyUvoDevice(fleet.kits[0], 921600)
            await kit.start_data_stream(MessageParser("blocked", MsgType.Uvo))
            await kit.get_device_info()
            await wait_until(blocked.entered.is_set)
            await kit.get_sensor_cfg()
            await kit.get_port_stat()
            await bystanders.answer()
            assert len(blocked.calls) == 1 and not blocked.release.is_set()  # all that while it blocked
        finally:
            blocked.release.set()
        await wait_until(lambda: len(blocked.calls) == 3)
        answers = [json.loads(text)["Sensor2App"] for text, in blocked.calls]
        assert [next(k for k in a if k != "msgId") if len(a) > 1 else None for a in answers] == [
            "deviceInfo", "imuResp", None]
        assert [a["msgId"] for a in answers] == sorted(a["msgId"] for a in answers)


@pytest.mark.parametrize("workers", WORKERS)
async def test_a_blocked_firmware_update_state_callback_holds_up_only_its_own_reports(request, workers, tmp_path):
    if not in_fresh_interpreter(request):
        return
    set_workers(workers)
    vorak.init_config(vorak.VorakFirmwareType.V2Standard)
    image = tmp_path / "fw.bin"
    image.write_bytes(os.urandom(1000))
    with Fleet(hands=HANDS + 1, kits=KITS, model="v2") as fleet:
        bystanders = Bystanders(fleet.hands[1:], fleet.kits)
        qz_device_sdk.set_msg_resp_callback(bystanders.heard)
        state, progress = Blocking(), []
        try:
            await bystanders.open()
            updating = vorak.PyModbusClient(fleet.hands[0], BAUD, 1)
            await updating.start_dfu(1, str(image), 0, state, lambda slave, fraction: progress.append(fraction))
            await wait_until(state.entered.is_set)
            # The update and its other callable go on: the transfer ends while the state callback waits.
            await wait_until(lambda: progress and progress[-1] == 1.0)
            await bystanders.answer()
            assert state.calls == [(1, STARTING)] and not state.release.is_set()
        finally:
            state.release.set()
        await wait_until(lambda: len(state.calls) == 4)
        assert state.calls == [(1, s) for s in (STARTING, STARTED, TRANSFER, COMPLETED)]


READERS = {"afe": uvo.get_afe_buffer, "imu": uvo.get_imu_buffer, "flex": uvo.get_flex_buffer,
           "mag": uvo.get_mag_buffer}
LIMITS = {"afe": uvo.uvo_set_afe_buffer_cfg, "imu": uvo.uvo_set_imu_buffer_cfg, "flex": uvo.uvo_set_flex_buffer_cfg,
          "mag": uvo.uvo_set_mag_buffer_cfg}


@pytest.fixture
def large_buffers():
    for kind in READERS:
        LIMITS[kind](10**6)
        READERS[kind](10**6, True)
    yield
    for kind in READERS:
        LIMITS[kind](1000)
        READERS[kind](10**6, True)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def test_every_sample_reaches_the_buffers_while_the_callback_blocks(hooks, large_buffers, caplog):
    """While the kit's callback blocks on an answer, the kit streams 20000 sample packets, more than
    the channel's 16384 slots hold (as fast as the pty takes them: the real kit's top rate of 270
    packets/s would take 74 s), and sends 20000 answers of 1 KiB: every packet reaches the buffers,
    read every 50 ms as an application would, and what waits for the callback stays within its
    bound; the answers it dropped are told once, with their count."""
    caplog.set_level("WARNING", logger="qz_device_sdk.proto.enums")
    blocked = Blocking()
    qz_device_sdk.set_msg_resp_callback(lambda device_id, text: blocked(text))
    rows = {kind: [] for kind in READERS}

    def read():
        for kind, reader in READERS.items():
            rows[kind] += [int(row[0]) for row in reader(10**6, True)]
        return rows

    try:
        with SimKit("pty") as kit:
            device = uvo.PyUvoDevice(kit.path, 921600)
            await device.start_data_stream(MessageParser("kit", MsgType.Uvo))
            await device.get_device_info()
            await wait_until(blocked.entered.is_set)
            before = rss()
            answer = kit_frame(3, 1, pb_uint(1, 7) + pb_bytes(2, device_info(dict(SENSOR_INFO, model="M" * 1000))))
            answered = asyncio.wrap_future(kit.send(answer * 20000, pieces=200))
            streamed = asyncio.wrap_future(kit.stream(packets=20000))
            while not (answered.done() and streamed.done()):
                await asyncio.sleep(0.05)
                read()
            sent = streamed.result()
            await wait_until(lambda: all(len(read()[kind]) == sent[kind] for kind in READERS))
            grown = rss() - before
            assert len(blocked.calls) == 1  # still blocked
        assert rows == {kind: list(range(1, sent[kind] + 1)) for kind in READERS}
        assert grown < 12 * 2**20  # the answers alone are 20 MiB
    finally:
        blocked.release.set()
    told = lambda: [int(re.fullmatch(r"Message-response callback fell behind, (\d+) messages dropped, device_id: kit",
                                     m).group(1)) for m in records(caplog, "qz_device_sdk.proto.enums", "WARNING")]
    await wait_until(lambda: told() and len(blocked.calls) - 1 + told()[0] == 20000)
    assert len(told()) == 1
    hooks.clear_msg_resp_callback()
