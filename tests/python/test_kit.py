"""The sensor kit from Python against the simulated kit on a pty: PyUvoDevice's request frames and
message ids, the sample buffers' rows, limits and readers, the routing of kit messages, the callback
setters, restarts, and a sustained stream."""

import asyncio
import json
import os
import random
import re
import sys
import threading
import weakref
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

import qz_device_sdk  # noqa: E402
from qz_device_sdk import MessageParser, MsgType, uvo  # noqa: E402
AfeSampleRate, PyUvoDevice, SamplingRate, UvoImuSampleRate = (uvo.AfeSampleRate, uvo.PyUvoDevice, uvo.SamplingRate,
                                                          uvo.UvoImuSampleRate)
from conftest import records, run_python, wait_until  # noqa: E402
from tests.sim.kit import (PACKETS_PER_S, SENSOR_INFO, SimKit, device_info, kit_frame, pb_bytes, pb_uint,  # noqa: E402
                           varint)

ROOT = Path(__file__).resolve().parents[2]
BUILDER = "qz_device_sdk.proto.uvo.msg_builder.uvo_msg_builder"
PY_MOD_UVO = "qz_device_sdk.python.uvo.py_mod_uvo"
AFE_HANDLER = "qz_device_sdk.data_handler.afe_handler"
SERIAL = "qz_device_sdk.serial.serialport"
UV_PER_COUNT = 2.42 / 8388607 / 6
READERS = {"afe": uvo.get_afe_buffer, "imu": uvo.get_imu_buffer, "flex": uvo.get_flex_buffer,
           "mag": uvo.get_mag_buffer}
LIMITS = {"afe": uvo.uvo_set_afe_buffer_cfg, "imu": uvo.uvo_set_imu_buffer_cfg, "flex": uvo.uvo_set_flex_buffer_cfg,
          "mag": uvo.uvo_set_mag_buffer_cfg}
CLEARERS = {"afe": uvo.uvo_clear_afe_buffer, "imu": uvo.uvo_clear_imu_buffer, "flex": uvo.uvo_clear_flex_buffer,
            "mag": uvo.uvo_clear_mag_buffer}


def msg_id(payload):
    """Field 1 of a request payload (a varint right after the key byte 08)."""
    assert payload[0] == 0x08
    value, shift = 0, 0
    for b in payload[1:]:
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value


@pytest.fixture(autouse=True)
def buffers():
    """The process-wide buffers empty and at their first limit around each test."""
    for kind in READERS:
        LIMITS[kind](1000)
        CLEARERS[kind]()
    yield
    for kind in READERS:
        LIMITS[kind](1000)
        CLEARERS[kind]()


@pytest.fixture
def kit():
    with SimKit("pty") as k:
        yield k


@pytest.fixture
def parser():
    return MessageParser("kit-1", MsgType.Uvo)


@pytest.fixture
async def device(kit, parser):
    dev = PyUvoDevice(kit.path, 921600)
    assert await dev.start_data_stream(parser) == ()
    return dev


@pytest.fixture
async def fed(parser, responses):
    """Feeds sensor frames (payloads from module 3) through a started message stream and waits
    until each was handled."""
    await parser.start_message_stream()
    marker = [1000000]

    async def feed(*payloads, source=3):
        for p in payloads:
            parser.receive_data(kit_frame(source, 1, p))
        marker[0] += 1
        parser.receive_data(kit_frame(3, 1, pb_uint(1, marker[0])))  # a response: handled in order
        await wait_until(lambda: responses and responses[-1][1] == f'{{"Sensor2App":{{"msgId":{marker[0]}}}}}')
        del responses[-1]

    return feed


def afe(seq, *chunks, lead_off=0):
    return pb_bytes(20, pb_uint(1, seq) + pb_uint(2, lead_off) + b"".join(pb_bytes(4, c) for c in chunks))


def imu(seq, acc=b"", gyro=b""):
    return pb_bytes(10, pb_uint(1, seq) + (pb_bytes(4, acc) if acc else b"") + (pb_bytes(6, gyro) if gyro else b""))


def mag(seq, data=b""):
    return pb_bytes(12, pb_uint(1, seq) + (pb_bytes(4, data) if data else b""))


def flex(seq, *chunks):
    return pb_bytes(22, pb_uint(2, seq) + b"".join(pb_bytes(4, c) for c in chunks))


# -- the class ------------------------------------------------------------------------------------------

def test_signatures():
    assert PyUvoDevice.__text_signature__ == "(port_name, baudrate)"
    methods = [name for name in vars(PyUvoDevice) if not name.startswith("_")]
    assert methods == ["start_data_stream", "get_dongle_info", "get_dongle_pair_stat", "get_dongle_pair_cfg",
                       "get_device_info", "get_port_stat", "get_sensor_cfg", "start_sensor_data_stream",
                       "stop_sensor_data_stream", "set_flex_config", "set_afe_config", "set_imu_config"]
    params = {"start_data_stream": ", py_parser", "set_flex_config": ", fs", "set_afe_config": ", fs, channel_bits",
              "set_imu_config": ", fs"}
    for name in methods:
        assert getattr(PyUvoDevice, name).__text_signature__ == f"($self{params.get(name, '')})", name


# Every request: its frame's destination, its payload after the message id, and the fields the kit
# reads in it (the message id left out).
REQUESTS = [
    pytest.param("get_dongle_info", (), 2, "1002", {"msg_type": "CONFIG_GET"}, id="get_dongle_info"),
    pytest.param("get_dongle_pair_stat", (), 2, "1005", {"msg_type": "PAIR_STAT"}, id="get_dongle_pair_stat"),
    pytest.param("get_dongle_pair_cfg", (), 2, "1004", {"msg_type": "PAIR_GET"}, id="get_dongle_pair_cfg"),
    pytest.param("get_device_info", (), 3, "1001", {"msg_cmd": "GET_DEVICE_INFO"}, id="get_device_info"),
    pytest.param("get_port_stat", (), 3, "1003", {"msg_cmd": "GET_PORT_STAT"}, id="get_port_stat"),
    pytest.param("get_sensor_cfg", (), 3, "1004", {"msg_cmd": "GET_SENSOR_CONFIG"}, id="get_sensor_cfg"),
    pytest.param("start_sensor_data_stream", (), 3, "1006", {"msg_cmd": "START_DATA_STREAM"},
                 id="start_sensor_data_stream"),
    pytest.param("stop_sensor_data_stream", (), 3, "1007", {"msg_cmd": "STOP_DATA_STREAM"},
                 id="stop_sensor_data_stream"),
    pytest.param("set_flex_config", (SamplingRate.SAMPLING_RATE_100,), 3, "ca01020804",
                 {"flex_config": {"sample_rate": "SAMPLING_RATE_100"}}, id="flex_100"),
    pytest.param("set_flex_config", (SamplingRate.SAMPLING_RATE_NONE,), 3, "ca0100", {"flex_config": {}},
                 id="flex_none_empty"),
    pytest.param("set_afe_config", (AfeSampleRate.AFE_SR_250, 255), 3, "a20105080310ff01",
                 {"afe_config": {"sample_rate": "AFE_SR_250", "channel_bits": 255}}, id="afe_250"),
    pytest.param("set_afe_config", (AfeSampleRate.AFE_SR_INVALID, 0), 3, "a20100", {"afe_config": {}},
                 id="afe_zero_empty"),
    pytest.param("set_imu_config", (UvoImuSampleRate.IMU_SR_100,), 3, "520408031004",
                 {"imu_config": {"imu_mode": "ACC_GYRO", "imu_sr": "IMU_SR_100"}}, id="imu_100"),
    pytest.param("set_imu_config", (UvoImuSampleRate.IMU_SR_OFF,), 3, "520408031001",
                 {"imu_config": {"imu_mode": "ACC_GYRO", "imu_sr": "IMU_SR_OFF"}}, id="imu_off_acc_gyro"),
]


@pytest.mark.parametrize("method,args,destination,rest,fields", REQUESTS)
async def test_request_frames(kit, device, caplog, method, args, destination, rest, fields):
    """The frame on the wire byte for byte; ids are taken one per request, by every device alike."""
    caplog.set_level("INFO", logger="qz_device_sdk")
    idle = PyUvoDevice("/dev/qz-no-such-port", 9600)
    assert await idle.get_dongle_info() == ()       # writes nothing, takes an id
    assert await getattr(device, method)(*args) == ()
    assert await idle.get_device_info() == ()
    assert await device.get_dongle_info() == ()
    await wait_until(lambda: len(kit.requests()) == 2)
    (_, _, first), (_, _, second) = kit.requests()
    n = msg_id(first)
    payload = bytes.fromhex("08") + varint(n) + bytes.fromhex(rest)
    assert kit.received() == kit_frame(1, destination, payload) + kit_frame(1, 2, b"\x08" + varint(n + 2) + b"\x10\x02")
    assert msg_id(second) == n + 2
    assert kit.request_fields()[0] == (destination, {"msg_id": n, **fields})

    # The encoder's Info record with the request's JSON text; get_port_stat's two of its own.
    encoded = [m for m in records(caplog, BUILDER) if f'"msgId":{n},' in m or m.endswith(f'"msgId":{n}}}')]
    assert len(encoded) == 1
    assert encoded[0].startswith("encode_app_to_dongle, msg: {" if destination == 2 else "encode_app_to_sensor, {")
    if method == "get_port_stat":
        frame = kit_frame(1, 3, payload)
        assert records(caplog, PY_MOD_UVO) == ["get_port_stat", "get_port_stat: " + str(list(frame))]


def test_first_request_of_the_process_has_id_one():
    proc = run_python("""
        import asyncio, logging
        logging.basicConfig(level=logging.INFO, format="%(name)s %(message)s")
        from qz_device_sdk import uvo
        async def main():
            await uvo.PyUvoDevice("/dev/qz-no-such-port", 9600).get_dongle_info()
        asyncio.run(main())
    """)
    assert proc.returncode == 0, proc.stderr
    assert f'{BUILDER} encode_app_to_dongle, msg: {{"msgId":1,"msgType":"CONFIG_GET"}}' in proc.stderr


@pytest.mark.parametrize("call,error,text", [
    pytest.param(lambda d: d.set_flex_config(2), TypeError,
                 "argument 'fs': 'int' object cannot be converted to 'SamplingRate'", id="flex_int"),
    pytest.param(lambda d: d.set_flex_config(AfeSampleRate.AFE_SR_125), TypeError,
                 "argument 'fs': 'AfeSampleRate' object cannot be converted to 'SamplingRate'", id="flex_other_enum"),
    pytest.param(lambda d: d.set_imu_config(SamplingRate.SAMPLING_RATE_25), TypeError,
                 "argument 'fs': 'SamplingRate' object cannot be converted to 'UvoImuSampleRate'", id="imu_other_enum"),
    pytest.param(lambda d: d.set_afe_config(2, -1), TypeError,
                 "argument 'fs': 'int' object cannot be converted to 'AfeSampleRate'", id="afe_fs_first"),
    pytest.param(lambda d: d.set_afe_config(AfeSampleRate.AFE_SR_250, -1), OverflowError, None, id="bits_negative"),
    pytest.param(lambda d: d.set_afe_config(AfeSampleRate.AFE_SR_250, 2**32), OverflowError, None, id="bits_too_big"),
    pytest.param(lambda d: d.set_afe_config(AfeSampleRate.AFE_SR_250, "1"), TypeError, "argument 'channel_bits': ",
                 id="bits_str"),
    pytest.param(lambda d: d.set_afe_config(AfeSampleRate.AFE_SR_250), TypeError,
                 "PyUvoDevice.set_afe_config() missing 1 required positional argument: 'channel_bits'", id="bits_missing"),
    pytest.param(lambda d: d.get_device_info(1), TypeError, "PyUvoDevice.get_device_info() takes", id="surplus"),
    pytest.param(lambda d: d.start_data_stream(object()), TypeError,
                 "argument 'py_parser': 'object' object cannot be converted to 'MessageParser'", id="not_a_parser"),
    pytest.param(lambda d: PyUvoDevice(1, 9600), TypeError,
                 "argument 'port_name': 'int' object cannot be converted to 'PyString'", id="port_int"),
    pytest.param(lambda d: PyUvoDevice("/dev/x", -1), OverflowError, None, id="baud_negative"),
    pytest.param(lambda d: PyUvoDevice("/dev/x", 2**32), OverflowError, None, id="baud_too_big"),
])
async def test_argument_errors_take_no_id(kit, device, call, error, text):
    with pytest.raises(error) as info:
        call(device)
    if text:
        assert str(info.value).startswith(text)
    await device.get_device_info()
    await device.get_device_info()
    await wait_until(lambda: len(kit.requests()) == 2)
    first, second = (msg_id(p) for _, _, p in kit.requests())
    assert second == first + 1


def test_without_a_running_loop_the_id_is_taken_and_nothing_is_written(caplog):
    caplog.set_level("INFO", logger=PY_MOD_UVO)
    device = PyUvoDevice("/dev/qz-no-such-port", 9600)
    with pytest.raises(RuntimeError, match="no running event loop"):
        device.get_port_stat()
    got = records(caplog, PY_MOD_UVO)
    assert got[0] == "get_port_stat" and got[1].startswith("get_port_stat: [90, 85, 86, 75, 2, 12, ")


async def test_start_on_a_missing_port_fails_and_requests_write_nothing(caplog, parser):
    device = PyUvoDevice("/dev/qz-no-such-port", 115200)
    with pytest.raises(RuntimeError, match="^Failed to open serial port: No such file or directory$"):
        await device.start_data_stream(parser)
    caplog.set_level("DEBUG", logger="qz_device_sdk.python.py_serial")
    assert await device.get_device_info() == ()
    assert records(caplog, "qz_device_sdk.python.py_serial") == []


async def test_the_kits_answers_reach_the_callback(kit, device, responses):
    await device.get_dongle_pair_stat()
    await device.set_afe_config(AfeSampleRate.AFE_SR_500, 0x0F)
    await device.set_flex_config(SamplingRate.SAMPLING_RATE_NONE)  # names no rate: refused
    await wait_until(lambda: len(responses) == 3)
    answers = [json.loads(text) for _, text in responses]
    assert {device_id for device_id, _ in responses} == {"kit-1"}
    assert answers[0]["Dongle2App"]["pairingStatus"] == "PAIRED"
    assert answers[1]["Sensor2App"]["afeResp"] == {"channelSubscriptions": 15,
                                                   "config": {"sampleRate": "AFE_SR_500", "channelBits": 15}}
    assert answers[2]["Sensor2App"]["flexResp"] == {"error": "CONFIG_ERR_PARAMETER",
                                                    "config": {"sampleRate": "SAMPLING_RATE_200"}}


# -- rows -----------------------------------------------------------------------------------------------

def uv(count):
    return (count * UV_PER_COUNT) * 1000000.0


async def test_afe_rows_scale_each_count(fed):
    counts = [1, -1, 8388607, -8388608, 100]
    chunk = b"".join((c & 0xFFFFFF).to_bytes(3, "big") for c in counts)
    await fed(afe(7, chunk[:4], chunk[4:], lead_off=0x81))
    rows = uvo.get_afe_buffer(10, False)
    assert rows == [[7.0, 129.0] + [uv(c) for c in counts]]
    assert rows[0][2:] == [0.048081085850527186, -0.048081085850527186, 403333.3333333333, -403333.38141441916,
                           4.808108585052718]
    assert all(type(v) is float for v in rows[0])


async def test_flex_rows_are_channel_major(fed):
    records_ = [[r * 100 + k for k in range(6)] for r in range(2)]
    data = b"".join(v.to_bytes(2, "little", signed=True) for rec in records_ for v in rec)
    await fed(flex(3, data[:5], data[5:]))
    assert uvo.get_flex_buffer(1, True) == [[3.0] + [float(records_[r][k]) for k in range(6) for r in range(2)]]


async def test_imu_and_magnetometer_rows(fed):
    acc, gyro = bytes.fromhex("0100ffff0080"), bytes.fromhex("02000300ff7f")
    await fed(imu(40000, acc, gyro), mag(65535, gyro))
    assert uvo.get_imu_buffer(1, True) == [[-25536, 1, -1, -32768, 2, 3, 32767]]
    assert uvo.get_mag_buffer(1, True) == [[-1, 2, 3, 32767]]


@pytest.mark.parametrize("packet,reader,row,logged", [
    pytest.param(afe(1, b"\x00\x00"), "afe", [1.0, 0.0], ["Invalid data length: 2"], id="afe"),
    pytest.param(flex(2, b"\x00" * 23), "flex", [2.0], ["Invalid data length: 23"], id="flex"),
    pytest.param(mag(3, b"\x00" * 4), "mag", [3], ["Invalid data length: 4"], id="mag"),
    pytest.param(imu(4, bytes(6), bytes(7)), "imu", [4, 0, 0, 0], ["Invalid data length: 7"], id="imu_gyro"),
    pytest.param(imu(5, bytes(5), bytes(6)), "imu", [5], ["Invalid data length: 5"], id="imu_acc_drops_gyro"),
    # Each part whose length is no multiple of 6 is logged, in order; an empty one never is.
    pytest.param(imu(6, b"", bytes(6)), "imu", [6], [], id="imu_no_acc_drops_gyro"),
    pytest.param(imu(7, bytes(5), bytes(7)), "imu", [7], ["Invalid data length: 5", "Invalid data length: 7"],
                 id="imu_both_bad"),
])
async def test_bad_lengths_are_logged_and_the_row_keeps_its_head(fed, caplog, packet, reader, row, logged):
    caplog.set_level("ERROR", logger=AFE_HANDLER)
    await fed(packet)
    assert READERS[reader](1, True) == [row]
    assert records(caplog, AFE_HANDLER) == logged


# -- routing --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("source,payload,buffered,answer,info", [
    pytest.param(3, pb_uint(1, 1) + afe(1) + imu(2), {"afe": 1, "imu": 1}, None, False, id="packets_only_buffered"),
    pytest.param(3, mag(1) + flex(1) + pb_bytes(21, b""), {"mag": 1, "flex": 1}, None, False, id="packet_wins"),
    pytest.param(3, pb_bytes(15, pb_uint(1, 3)), {}, '{"Sensor2App":{"accData":{"seqNum":3}}}', False, id="acc_data"),
    pytest.param(3, pb_bytes(17, pb_uint(1, 4)), {}, '{"Sensor2App":{"imuData2":{"seqNum":4}}}', False,
                 id="second_imu"),
    pytest.param(3, pb_bytes(30, pb_uint(1, 5)), {}, '{"Sensor2App":{"ppgData":{"seqNum":5}}}', False, id="ppg_data"),
    pytest.param(3, pb_uint(3, 99), {}, "", False, id="unwritable_json"),
    pytest.param(2, pb_uint(1, 6) + pb_uint(5, 4), {}, '{"Dongle2App":{"msgId":6,"pairingStatus":"PAIRED"}}', True,
                 id="dongle"),
])
async def test_routing(fed, responses, caplog, source, payload, buffered, answer, info):
    caplog.set_level("INFO", logger="qz_device_sdk.uvo.data")
    await fed(payload, source=source)
    assert {k: len(READERS[k](100, True)) for k in READERS} == {k: buffered.get(k, 0) for k in READERS}
    assert responses == ([] if answer is None else [("kit-1", answer)])
    got = records(caplog, "qz_device_sdk.uvo.data")
    assert len(got) == int(info) and all(m.startswith("Received message: Dongle2App(DongleApp { ") for m in got)


# -- the buffers ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("limit,pushed,take,clean,returned,left", [
    pytest.param(None, 1500, 10, False, range(1491, 1501), 990, id="default_limit"),
    pytest.param(1000, 20, 5, True, range(16, 21), 0, id="clean_empties"),
    pytest.param(1000, 3, 10, False, range(1, 4), 0, id="more_than_held"),
    pytest.param(1000, 3, 0, False, [], 3, id="take_zero"),
    pytest.param(1000, 3, 0, True, [], 0, id="take_zero_clean"),
    pytest.param(0, 5, 10, False, [], 0, id="limit_zero"),
    pytest.param(1, 5, 10, False, [5], 0, id="limit_one"),
    pytest.param(2**64 - 1, 3, 2**64 - 1, False, range(1, 4), 0, id="largest_values"),
])
async def test_buffer_table(fed, limit, pushed, take, clean, returned, left):
    if limit is not None:
        uvo.uvo_set_mag_buffer_cfg(limit)
    await fed(*(mag(seq) for seq in range(1, pushed + 1)))
    assert uvo.get_mag_buffer(take, clean) == [[seq] for seq in returned]
    assert len(uvo.get_mag_buffer(10**6, True)) == left


async def test_a_lowered_limit_applies_at_the_next_packet(fed):
    await fed(*(flex(seq) for seq in range(1, 11)))
    uvo.uvo_set_flex_buffer_cfg(3)
    assert len(uvo.get_flex_buffer(100, False)) == 10
    await fed(*(flex(seq) for seq in range(1, 11)), flex(11))
    assert uvo.get_flex_buffer(100, False) == [[9.0], [10.0], [11.0]]


@pytest.mark.parametrize("call,error", [
    pytest.param(lambda: uvo.get_afe_buffer(-1, True), OverflowError, id="take_negative"),
    pytest.param(lambda: uvo.get_imu_buffer(2**64, True), OverflowError, id="take_too_big"),
    pytest.param(lambda: uvo.get_mag_buffer(1, 1), TypeError, id="clean_int"),
    pytest.param(lambda: uvo.get_flex_buffer("1", True), TypeError, id="take_str"),
    pytest.param(lambda: uvo.uvo_set_imu_buffer_cfg(-1), OverflowError, id="limit_negative"),
    pytest.param(lambda: uvo.uvo_set_mag_buffer_cfg(1.5), TypeError, id="limit_float"),
    pytest.param(lambda: uvo.uvo_clear_afe_buffer(1), TypeError, id="clear_argument"),
])
def test_buffer_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_buffer_functions_return_none_and_take_keywords():
    assert uvo.uvo_set_afe_buffer_cfg(buff_len=5) is None
    assert uvo.uvo_set_imu_buffer_cfg(imu_buffer_len=5) is None
    assert uvo.uvo_set_mag_buffer_cfg(mag_buffer_len=5) is None
    assert uvo.uvo_clear_imu_buffer() is None
    assert uvo.get_afe_buffer(take=5, clean=False) == []


async def test_readers_and_a_streaming_kit_account_for_every_sample(kit, device, hooks):
    """Read while the kit streams as fast as it can, with small limits: every packet is returned
    once or pushed out by the limit, never both, never twice."""
    for kind in READERS:
        LIMITS[kind](40)
    dropped_before = {k: hooks.buffer_dropped(k) for k in READERS}
    returned = {k: [] for k in READERS}
    rng = random.Random(14)

    def read(kind, take):
        returned[kind] += [int(row[0]) for row in READERS[kind](take, False)]

    streaming = kit.stream(packets=3000)
    while not streaming.done():
        for kind in READERS:
            read(kind, rng.randint(0, 30))
        await asyncio.sleep(rng.random() * 0.004)
    sent = streaming.result()

    def settled():
        for kind in READERS:
            read(kind, 10**6)
        return all(len(returned[k]) + hooks.buffer_dropped(k) - dropped_before[k] == sent[k] for k in READERS)

    await wait_until(settled)
    for kind in READERS:
        assert len(set(returned[kind])) == len(returned[kind]), kind
        assert set(returned[kind]) <= set(range(1, sent[kind] + 1)), kind


# -- callbacks ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback",
                                  "set_imp_data_callback"])
def test_setters_take_any_object(hooks, name):
    setter = getattr(qz_device_sdk, name)
    try:
        for obj in (None, 1, "text", print):
            assert setter(obj) is None
        assert setter(func=print) is None
        with pytest.raises(TypeError):
            setter()
    finally:
        hooks.clear_msg_resp_callback()


async def test_data_callbacks_are_kept_and_never_called(kit, device):
    calls = []

    class Recorder:
        def __call__(self, *args):
            calls.append(args)

    setters = (qz_device_sdk.set_eeg_data_callback, qz_device_sdk.set_imu_data_callback,
               qz_device_sdk.set_imp_data_callback)
    first = Recorder()
    gone = weakref.ref(first)
    for setter in setters:
        setter(first)
    del first
    assert gone() is not None  # held by the slots
    await asyncio.wrap_future(kit.stream(packets=100))
    rows = []
    await wait_until(lambda: rows.extend(uvo.get_imu_buffer(10**6, True)) or len(rows) == kit.sent["imu"])
    assert calls == []
    for setter in setters:
        setter(None)
    assert gone() is None  # replaced: released


@pytest.mark.parametrize("callback,error", [
    pytest.param(lambda device_id: None, "TypeError('<lambda>() takes 1 positional argument but 2 were given')",
                 id="one_parameter"),
    pytest.param(None, "TypeError(\"'NoneType' object is not callable\")", id="none"),
    pytest.param(lambda device_id, text: 1 / 0, "ZeroDivisionError('division by zero')", id="raising"),
])
async def test_a_failing_callback_is_logged_and_the_stream_goes_on(parser, hooks, caplog, callback, error):
    caplog.set_level("ERROR", logger="qz_device_sdk")
    qz_device_sdk.set_msg_resp_callback(callback)
    try:
        await parser.start_message_stream()
        parser.receive_data(kit_frame(3, 1, pb_uint(1, 1)) + kit_frame(3, 1, mag(9)))
        await wait_until(lambda: uvo.get_mag_buffer(1, False) == [[9]])  # the packet after the answer
        await wait_until(lambda: any(r.levelname == "ERROR" for r in caplog.records))  # the callback's turn
        got = [(r.name, r.getMessage()) for r in caplog.records if r.levelname == "ERROR"]
        assert len(got) == 1
        assert got[0][0] == "qz_device_sdk.python.msg_resp_callback"
        assert re.fullmatch(r"Error calling callback: PyErr \{ type: <class '\w+'>, value: (.*), traceback: "
                            r"(None|Some\(<traceback object at 0x[0-9a-f]+>\)) \}", got[0][1]).group(1) == error
    finally:
        hooks.clear_msg_resp_callback()


async def test_a_callback_may_replace_itself(parser, hooks):
    got = []

    def second(device_id, text):
        got.append(("second", text))

    def first(device_id, text):
        got.append(("first", text))
        qz_device_sdk.set_msg_resp_callback(second)

    qz_device_sdk.set_msg_resp_callback(first)
    try:
        await parser.start_message_stream()
        parser.receive_data(kit_frame(3, 1, pb_uint(1, 1)) + kit_frame(3, 1, pb_uint(1, 2)))
        await wait_until(lambda: len(got) == 2)
        assert got == [("first", '{"Sensor2App":{"msgId":1}}'), ("second", '{"Sensor2App":{"msgId":2}}')]
    finally:
        hooks.clear_msg_resp_callback()


async def test_a_blocked_callback_holds_up_only_its_answers_and_tells_what_it_dropped(parser, hooks, caplog):
    """While the callback blocks, the message stream goes on: every sample packet reaches its
    buffer at once, more of them than the channel's 16384 slots hold. The answers for the callback
    wait within a bound that drops the oldest, told once with their count when the callback gets
    to the rest; what it gets is in order."""
    caplog.set_level("WARNING", logger="qz_device_sdk.proto.enums")
    uvo.uvo_set_mag_buffer_cfg(100000)
    release = threading.Event()
    got, buffered = [], []

    def callback(device_id, text):
        got.append(json.loads(text)["Sensor2App"]["msgId"])
        release.wait(30)  # releases the interpreter lock while it blocks

    def read():
        buffered.extend(row[0] for row in uvo.get_mag_buffer(10**6, True))
        return buffered

    qz_device_sdk.set_msg_resp_callback(callback)
    try:
        await parser.start_message_stream()
        parser.receive_data(kit_frame(3, 1, pb_uint(1, 1)))
        await wait_until(lambda: got == [1])
        for first in range(2, 20002, 4000):  # an answer and a packet each, 8000 messages a burst
            last = min(first + 4000, 20002) - 1
            burst = b"".join(kit_frame(3, 1, pb_uint(1, i)) + kit_frame(3, 1, mag(i)) for i in range(first, last + 1))
            for at in range(0, len(burst), 4096):
                parser.receive_data(burst[at : at + 4096])
            await wait_until(lambda: read() and buffered[-1] == last)
        assert got == [1]  # still blocked
        release.set()
        await wait_until(lambda: got[-1] == 20001)
        dropped = [int(re.fullmatch(r"Message-response callback fell behind, (\d+) messages dropped, device_id: kit-1",
                                    m).group(1))
                   for m in records(caplog, "qz_device_sdk.proto.enums", "WARNING")]
        assert len(dropped) == 1 and dropped[0] > 0
        assert got == sorted(set(got)) and len(got) + dropped[0] == 20001
        assert got[1:] == list(range(20002 - len(got) + 1, 20002))  # the newest were kept
        assert read() == list(range(2, 20002))
    finally:
        release.set()
        hooks.clear_msg_resp_callback()


def answer(msg_id):
    """A device-information answer: about 175 bytes as JSON text, as the kit's answers are."""
    return kit_frame(3, 1, pb_uint(1, msg_id) + pb_bytes(2, device_info(SENSOR_INFO)))


@pytest.mark.parametrize("transport", ["receive_data", "tcp"])
async def test_a_burst_the_channel_holds_reaches_a_callback_that_keeps_working(transport, hooks, caplog):
    """Three times, 16,000 answers arrive together, fewer than the 16,384 the parser's channel holds:
    fed to receive_data in pieces of 40,960 bytes (the interpreter lock held throughout, so every
    answer waits before the callback gets the first), or in one write over TCP. The callback only
    appends, and gets every answer once, in order, with nothing dropped."""
    caplog.set_level("WARNING", logger="qz_device_sdk.proto.enums")
    got = []
    qz_device_sdk.set_msg_resp_callback(lambda device_id, text: got.append(text))
    msg_ids = lambda: [json.loads(text)["Sensor2App"]["msgId"] for text in got]  # noqa: E731
    try:
        with SimKit("tcp") as kit:
            parser = MessageParser("kit-1", MsgType.Uvo)
            if transport == "tcp":
                await qz_device_sdk.PyTcpClient(kit.host, kit.port).start_data_stream(parser)
            else:
                await parser.start_message_stream()
            for first in (1, 16001, 32001):
                burst = b"".join(answer(i) for i in range(first, first + 16000))
                if transport == "tcp":
                    await asyncio.wrap_future(kit.send(burst))
                else:
                    for at in range(0, len(burst), 40960):
                        parser.receive_data(burst[at : at + 40960])
                await wait_until(lambda: got and json.loads(got[-1])["Sensor2App"]["msgId"] == first + 15999, 30)
        assert msg_ids() == list(range(1, 48001))
        assert records(caplog, "qz_device_sdk.proto.enums", "WARNING") == []
    finally:
        hooks.clear_msg_resp_callback()


async def test_each_parser_tells_what_it_dropped(hooks, caplog):
    """Eight parsers, each with a callback blocked on its first answer, are sent more answers than
    their lanes hold, each a different number, as fast as they parse (the channel may fall behind
    too): each loss is told by a record that names its parser, and each parser's counts and what its
    callback then gets add up to what it was sent."""
    caplog.set_level("WARNING", logger="qz_device_sdk.proto.enums")
    release = threading.Event()
    got = {f"kit-{k}": [] for k in range(8)}

    def callback(device_id, text):
        got[device_id].append(json.loads(text)["Sensor2App"]["msgId"])
        if len(got[device_id]) == 1:
            release.wait(30)

    sent = {device: 16384 + 1000 * (k + 1) for k, device in enumerate(got)}
    qz_device_sdk.set_msg_resp_callback(callback)
    try:
        parsers = {device: MessageParser(device, MsgType.Uvo) for device in got}
        for parser in parsers.values():
            await parser.start_message_stream()
            parser.receive_data(kit_frame(3, 1, pb_uint(1, 1)))
        await wait_until(lambda: all(got.values()))
        def feed(parser, count):
            burst = b"".join(kit_frame(3, 1, pb_uint(1, i)) for i in range(2, count + 2))
            for at in range(0, len(burst), 40960):
                parser.receive_data(burst[at : at + 40960])

        for device, parser in parsers.items():
            await asyncio.to_thread(feed, parser, sent[device])
        release.set()
        await wait_until(lambda: all(ids[-1] == sent[device] + 1 for device, ids in got.items()), 30)
        told = {device: 0 for device in got}
        for m in records(caplog, "qz_device_sdk.proto.enums", "WARNING"):
            dropped, lost, device = re.fullmatch(r"(?:Message-response callback fell behind, (\d+) messages dropped"
                                                 r"|Message stream fell behind, (\d+) messages lost), device_id: (.*)",
                                                 m).groups()
            told[device] += int(dropped or lost)
        assert all(len(ids) - 1 + told[device] == sent[device] for device, ids in got.items()), (told, sent)
        assert all(ids == sorted(set(ids)) for ids in got.values())
    finally:
        release.set()
        hooks.clear_msg_resp_callback()


# -- starts and restarts --------------------------------------------------------------------------------

async def drain_until(sent):
    """Every row read until each kind's count reaches `sent`, and a moment longer: a copy handled
    twice would show up as one row too many."""
    rows = {k: [] for k in READERS}

    def read():
        for kind in READERS:
            rows[kind] += [int(row[0]) for row in READERS[kind](10**6, True)]
        return all(len(rows[k]) >= sent.get(k, 0) for k in READERS)

    await wait_until(read)
    await asyncio.sleep(0.1)
    read()
    return rows


async def test_a_second_start_replaces_the_reader_and_the_stream(kit, parser, caplog):
    caplog.set_level("INFO", logger=SERIAL)
    device = PyUvoDevice(kit.path, 921600)
    await device.start_data_stream(parser)
    await device.start_data_stream(parser)
    await wait_until(lambda: "listen_serial_stream, end of loop" in records(caplog, SERIAL))
    with pytest.raises(RuntimeError):  # a failed open on another device with the same parser changes nothing
        await PyUvoDevice("/dev/qz-no-such-port", 9600).start_data_stream(parser)
    sent = await asyncio.wrap_future(kit.stream(packets=400))
    rows = await drain_until(sent)
    assert rows == {k: list(range(1, sent[k] + 1)) for k in READERS}  # each once, whole and in order
    assert records(caplog, SERIAL) == [f"Connected to port: {kit.path}"] * 2 + ["listen_serial_stream, end of loop"]
    await device.get_device_info()
    await wait_until(lambda: len(kit.requests()) == 1)  # writes go to the new port


async def test_frames_waiting_on_the_port_at_the_start_are_handled(kit, parser):
    """The message stream is subscribed before the first byte is read: frames already waiting when
    the port opens, or sent the moment the start resolves, are all handled, on a first start and on
    restarts."""
    device = PyUvoDevice(kit.path, 921600)
    for round_ in range(3):
        await asyncio.wrap_future(kit.stream(packets=30, kinds=["mag"]))  # waiting on the port
        assert await device.start_data_stream(parser) == ()
        kit.stream(packets=30, kinds=["mag"])
        rows = await drain_until({"mag": 60})
        assert rows["mag"] == list(range(60 * round_ + 1, 60 * round_ + 61)), round_


# -- the kit streaming ----------------------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def test_sustained_stream_accounts_for_every_sample_in_flat_memory(kit, device):
    """QZ_SUSTAINED_SECONDS (default 3) at the kit's highest rates, read as an application would."""
    seconds = float(os.environ.get("QZ_SUSTAINED_SECONDS", "3"))
    seen = {k: [] for k in READERS}

    def drain():
        for kind, read in READERS.items():
            seen[kind] += [row[0] for row in read(10**6, True)]

    await device.start_sensor_data_stream()
    await wait_until(lambda: kit.streaming)
    await asyncio.sleep(min(1.0, seconds / 3))
    drain()
    start_rss = rss_bytes()
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while loop.time() < end:
        await asyncio.sleep(0.05)
        drain()
    await device.stop_sensor_data_stream()
    await wait_until(lambda: not kit.streaming)
    await asyncio.sleep(0.1)
    await wait_until(lambda: drain() or all(len(seen[k]) == kit.sent[k] for k in READERS))
    for kind in READERS:
        want = list(range(1, kit.sent[kind] + 1))
        assert seen[kind] == (want if kind in ("afe", "flex") else [(s + 2**15) % 2**16 - 2**15 for s in want]), kind
    assert sum(kit.sent.values()) >= seconds * PACKETS_PER_S * 0.9
    assert rss_bytes() - start_rss < 2 * 1024 * 1024


AMPLIFIED = """
import asyncio, json, logging, socket, struct, sys, threading
sys.path.insert(0, {root!r})
logging.getLogger("qz_device_sdk").setLevel(logging.CRITICAL)
import qz_device_sdk
from qz_device_sdk import MessageParser, MsgType, PyTcpClient, set_msg_resp_callback, uvo
from tests.sim.kit import kit_frame, kit_head, pb_bytes, pb_uint
from tests.sim.sim import crc16

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

# Frames of 64 KiB, near the largest a kit sends, read in pieces as large as the client's buffer.
# Each payload is a part all frames share, then a short part of its own (fields may come in any
# order), so the checksum of the shared part is worked out once.
if {kind!r} == "imu":
    # Beside a small IMU packet, a PPG report of 32,700 empty entries: 2 bytes each on the wire.
    shared = pb_bytes(30, pb_bytes(4, b"\\x0a\\x00" * 32700))
    own = lambda seq: pb_bytes(10, pb_uint(1, seq) + pb_bytes(4, bytes(6)) + pb_bytes(6, bytes(6)))
else:
    # 16,350 flex values of 2 bytes, each a chunk of its own; the two parts of the flex packet merge.
    shared = pb_bytes(22, b"".join(pb_bytes(4, (i % 30000).to_bytes(2, "little")) for i in range(16350)))
    own = lambda seq: pb_bytes(22, pb_uint(2, seq))

heads = {{}}
def frame(seq):
    tail = own(seq)
    if len(tail) not in heads:  # the shared part's CRC for each length the own part has
        head = kit_head(3, 1, len(shared) + len(tail)) + shared
        heads[len(tail)] = (head, crc16(head))
    head, crc = heads[len(tail)]
    return head + tail + struct.pack("<H", crc16(tail, crc))

async def main():
    listener = socket.create_server(("127.0.0.1", 0))
    def serve():
        conn, _ = listener.accept()
        with conn:
            for seq in range(1, 1201):
                conn.sendall(frame(seq))
            conn.sendall(kit_frame(3, 1, pb_uint(1, 7)))  # answered after every packet before it
            conn.recv(1)
    answered = []
    set_msg_resp_callback(lambda device, text: answered.append(text))
    start = rss()
    threading.Thread(target=serve, daemon=True).start()
    await PyTcpClient("127.0.0.1", listener.getsockname()[1]).start_data_stream(MessageParser("kit", MsgType.Uvo))
    while not answered:
        await asyncio.sleep(0.01)
    full = rss()
    newest = getattr(uvo, "get_{kind}_buffer")(1, False)[0]
    getattr(uvo, "uvo_clear_{kind}_buffer")()
    print(json.dumps({{"grown": full - start, "after_clear": rss() - start, "newest": newest[:4], "length": len(newest),
                      "dropped": qz_device_sdk._testing.buffer_dropped({kind!r})}}))

asyncio.run(main())
"""


@pytest.mark.parametrize("kind,bound_mib,newest,length", [
    pytest.param("imu", 128, [1200, 0, 0, 0], 7, id="imu_beside_ppg_entries"),
    pytest.param("flex", 400, [1200, 0, 6, 12], 16351, id="flex_values_one_per_chunk"),
])
def test_a_buffered_packet_costs_what_its_samples_need(hooks, kind, bound_mib, newest, length):
    """1,200 frames whose decoded messages cost far more than the samples in them: the buffers keep
    the samples, and clearing them gives the memory back."""
    proc = run_python(AMPLIFIED.format(root=str(ROOT), kind=kind), timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    got = json.loads(proc.stdout)
    assert (got["newest"], got["length"], got["dropped"]) == (newest, length, 200)  # the buffer was full
    assert got["grown"] < bound_mib * 2**20, got
    assert got["after_clear"] < 64 * 2**20, got


@pytest.mark.parametrize("ending", ["end_of_script", "exit_during_a_callback"])
def test_the_interpreter_exits_cleanly_while_a_kit_streams(ending):
    proc = run_python(f"""
        import asyncio, sys, time
        sys.path.insert(0, {str(ROOT)!r})
        import qz_device_sdk
        from qz_device_sdk import MessageParser, MsgType, uvo
        from tests.sim.kit import SimKit

        kit = SimKit("pty").start()
        def slow(device_id, text):
            time.sleep(0.02)
        for setter in (qz_device_sdk.set_msg_resp_callback, qz_device_sdk.set_eeg_data_callback,
                       qz_device_sdk.set_imu_data_callback, qz_device_sdk.set_imp_data_callback):
            setter(slow)

        async def main():
            device = uvo.PyUvoDevice(kit.path, 921600)
            await device.start_data_stream(MessageParser("kit", MsgType.Uvo))
            await device.start_sensor_data_stream()
            while sum(kit.sent.values()) < 200:
                await asyncio.sleep(0.01)
            if {ending!r} == "exit_during_a_callback":
                for _ in range(20):
                    await device.get_device_info()   # answers keep the slow callback busy
                sys.exit(0)
            print(len(uvo.get_afe_buffer(10, False)))

        asyncio.run(main())
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "Traceback" not in proc.stderr, proc.stderr[-2000:]


def test_the_example_plots_a_stream_from_the_simulated_kit(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "kit.png"
    proc = run_python(f"""
        import runpy, sys
        sys.path.insert(0, {str(ROOT)!r})
        from tests.sim.kit import SimKit
        with SimKit("pty") as kit:
            sys.argv = ["kit.py", kit.path, "1", {str(png)!r}]
            runpy.run_path({str(ROOT / "examples" / "kit.py")!r}, run_name="__main__")
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    saved = re.search(r"saved .*kit\.png: (\d+) EEG samples on each of 8 channels and (\d+) IMU samples", proc.stdout)
    assert saved and int(saved.group(1)) >= 400 and int(saved.group(2)) >= 80, proc.stdout


def test_a_forked_child_starts_with_empty_buffers_and_refuses_the_parents_device(kit, parser):
    from test_fork import INHERITED, in_child

    async def parent():
        device = PyUvoDevice(kit.path, 921600)
        await device.start_data_stream(parser)
        await asyncio.wrap_future(kit.stream(packets=100, kinds=["mag"]))
        await asyncio.sleep(0.1)
        return device

    device = asyncio.run(parent())  # the buffers hold the parent's packets when the child is made

    def child():
        refused = []
        try:
            device.get_device_info()
        except RuntimeError as e:
            refused.append(str(e))
        held = [len(read(10**6, True)) for read in READERS.values()]

        async def stream():
            with SimKit("pty") as own:
                fresh = PyUvoDevice(own.path, 921600)
                await fresh.start_data_stream(MessageParser("child", MsgType.Uvo))
                await asyncio.wrap_future(own.stream(packets=50, kinds=["mag"]))
                rows = []
                await wait_until(lambda: rows.extend(uvo.get_mag_buffer(100, True)) or len(rows) == 50)
                return [row[0] for row in rows]

        return refused, held, asyncio.run(stream())

    refused, held, seqs = in_child(child)
    assert refused == [INHERITED.format("PyUvoDevice")]
    assert held == [0, 0, 0, 0]
    assert seqs == list(range(1, 51))
    rows = []  # the parent's packets are all still there

    async def drain():
        await wait_until(lambda: rows.extend(uvo.get_mag_buffer(10**6, True)) or len(rows) == 100)

    asyncio.run(drain())
