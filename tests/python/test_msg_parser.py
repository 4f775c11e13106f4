"""MsgType, MessageParser and MessageStream from Python: the enumeration's own rules, argument
checks, feeding bytes, and a message stream routing decoded kit messages to the message-response
callback."""
import asyncio
import json
import re
import struct

import pytest

import qz_device_sdk
from qz_device_sdk import MessageParser, MessageStream, MsgType
from conftest import run_python

ROWS = [("Talmera", 0), ("Qualbe", 1), ("Dresko", 3), ("DreskoV1_5", 4), ("Fennik", 5), ("FennikV2", 6),
        ("Gostavel", 2), ("Wopa", 7), ("KEV", 8), ("Sklane", 9), ("Vorak", 10), ("Halvix", 11), ("Uvo", 12),
        ("Brumo", 13), ("Yentra", 15), ("Nemi", 16)]
PARSER_TARGET = "qz_device_sdk.proto.msg_parser"


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def kit_frame(source, payload, destination=1):
    frame = b"ZUVK\x02\x0c" + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return frame + struct.pack("<H", crc16_modbus(frame))


def catch(call):
    try:
        return call()
    except BaseException as e:  # the fatal-error exception is no Exception
        return e


def test_msg_type_rows_in_declaration_order():
    assert [(n, int(v)) for n, v in vars(MsgType).items() if isinstance(v, MsgType)] == ROWS
    assert (repr(MsgType.KEV), str(MsgType.DreskoV1_5)) == ("MsgType.KEV", "MsgType.DreskoV1_5")
    assert (int(MsgType.Nemi), MsgType.Nemi.int_value) == (16, 16)


def test_msg_type_constructor_takes_one_unsigned_byte():
    named = dict((v, n) for n, v in ROWS)
    for byte in range(256):
        got = catch(lambda: MsgType(byte))
        if byte in named:
            assert type(got) is MsgType and got == getattr(MsgType, named[byte])
            assert got is not getattr(MsgType, named[byte])
        else:
            assert type(got).__name__ == "PanicException" and not isinstance(got, Exception), byte
            assert str(got) == "Invalid value for enum MsgType"


@pytest.mark.parametrize("arg,error", [
    pytest.param(256, OverflowError, id="256"),
    pytest.param(-1, OverflowError, id="negative"),
    pytest.param(12.0, TypeError, id="float"),
    pytest.param("Uvo", TypeError, id="str"),
    pytest.param(MsgType.Uvo, TypeError, id="own_row"),
])
def test_msg_type_constructor_refusals(arg, error):
    with pytest.raises(error) as info:
        MsgType(arg)
    if error is TypeError:
        assert str(info.value).startswith("argument 'value': ")


@pytest.mark.parametrize("other,equal", [
    pytest.param(12, True, id="its_value"),
    pytest.param(MsgType(12), True, id="constructed"),
    pytest.param(MsgType.Vorak, False, id="other_row"),
    pytest.param(268, False, id="value_plus_256"),
    pytest.param("Uvo", False, id="row_name"),
    pytest.param(None, False, id="none"),
])
def test_msg_type_equality(other, equal):
    x = MsgType.Uvo
    assert ((x == other), (other == x), (x != other), (other != x)) == (equal, equal, not equal, not equal)


def test_msg_type_has_no_order_and_no_hash():
    for op in (lambda: MsgType.Gostavel < MsgType.Wopa, lambda: MsgType.Gostavel >= MsgType.Wopa,
               lambda: hash(MsgType.Vorak), lambda: {MsgType.Vorak}):
        with pytest.raises(TypeError):
            op()


def test_parser_signatures():
    assert MessageParser.__text_signature__ == "(device_id, msg_type)"
    assert MessageParser.receive_data.__text_signature__ == "($self, data)"
    assert MessageParser.start_message_stream.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="^No constructor defined for MessageStream$"):
        MessageStream()
    assert hasattr(MessageStream, "__aiter__") and hasattr(MessageStream, "__anext__")


@pytest.mark.parametrize("args,param", [
    pytest.param(("dev", 12), "msg_type", id="int_msg_type"),
    pytest.param(("dev", qz_device_sdk.LogLevel.Info), "msg_type", id="other_enum"),
    pytest.param((7, MsgType.Uvo), "device_id", id="int_device_id"),
])
def test_parser_constructor_refusals(args, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        MessageParser(*args)


class Bytes(bytes):
    pass


@pytest.mark.parametrize("data,accepted", [
    pytest.param(b"\x01\x02", True, id="bytes"),
    pytest.param(Bytes(b"\x01"), True, id="bytes_subclass"),
    pytest.param(bytearray(b"\x01"), False, id="bytearray"),
    pytest.param(memoryview(b"\x01"), False, id="memoryview"),
    pytest.param("ZUVK", False, id="str"),
    pytest.param([1, 2], False, id="list"),
])
def test_receive_data_takes_bytes_only(data, accepted):
    parser = MessageParser("dev", MsgType.Uvo)
    if accepted:
        assert parser.receive_data(data) is None
    else:
        with pytest.raises(TypeError, match="^argument 'data': "):
            parser.receive_data(data)


def test_receive_data_logs_what_it_drops(caplog):
    caplog.set_level("DEBUG", logger=PARSER_TARGET)
    parser = MessageParser("dev", MsgType.Uvo)
    assert parser.receive_data(b"") is None
    parser.receive_data(kit_frame(2, b"", destination=3))
    got = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == PARSER_TARGET]
    assert got == [
        ("DEBUG", "ParserType: Uvo, Project ID: 0xc, Header version: 2, header_prefix: [5a, 55, 56, 4b, 2, c]"),
        ("ERROR", "Data should not be empty"),
        ("ERROR", "Failed to parse message, error: InvalidModule(Uvo, 2, 3)"),
    ]


def kit_head(length):
    """The header of a kit frame from the sensor claiming a payload of `length` bytes."""
    return b"ZUVK\x02\x0c" + struct.pack("<H", length) + bytes([3, 1, 0])


def repeated(unit, size):
    return unit * (size // len(unit))


HEX64 = r"\[(?:[0-9a-f]{2}, ){63}[0-9a-f]{2}\]"

# Streams a sender can make to fill the records: the parser's type, the stream, the size of the
# pieces it is fed in, and the first record it writes.
HOSTILE = [
    pytest.param(MsgType.Uvo, lambda: repeated(kit_head(0xFFFF), 100_000), 4096,
                 r"CRC16 verification failed, expected: 0103, calculated: [0-9a-f]{4}, expected_length: 65548, "
                 r"buffer: \[5a, 55, 56, 4b, 02, 0c, ff, ff, 03, 01, 00, 5a, (?:[0-9a-f]{2}, ){51}[0-9a-f]{2}\] "
                 r"\.\.\. \(65484 more bytes\)", id="false_headers_claiming_64_kib"),
    # Prefixes back to back: each is the header of a 21,863-byte frame, one every 6 bytes.
    pytest.param(MsgType.Uvo, lambda: repeated(b"ZUVK\x02\x0c", 100_000), 4096,
                 r"CRC16 verification failed, expected: [0-9a-f]{4}, calculated: [0-9a-f]{4}, expected_length: 21863, "
                 rf"buffer: {HEX64} \.\.\. \(21799 more bytes\)", id="prefixes_back_to_back"),
    pytest.param(MsgType.Vorak, lambda: repeated(b"ZwMT\x03\x02\xff\xff", 100_000), 4096,
                 r"CRC32 verification failed, expected: [0-9a-f]{8}, calculated: [0-9a-f]{8}",
                 id="hand_headers_claiming_64_kib"),
    pytest.param(MsgType.Uvo, lambda: (bytes(range(1, 80)) * 1100)[:81_920], 81_920,
                 rf"Proto header is mismatch, drop the message, buffer: {HEX64} \.\.\. \(81856 more bytes\)",
                 id="no_prefix"),
    pytest.param(MsgType.Uvo, lambda: repeated(bytes(1000) + kit_frame(3, b"\x08\x01"), 100_000), 4096,
                 r"Found header at index: 1000, unexpected_data: \[(?:0, ){63}0\] \.\.\. \(936 more bytes\)",
                 id="foreign_bytes_before_each_frame"),
    pytest.param(MsgType.Uvo, lambda: repeated(kit_frame(2, b"", destination=3) + b"\x01", 100_000), 4096,
                 r"Failed to parse message, error: InvalidModule\(Uvo, 2, 3\)", id="refused_frames_one_byte_apart"),
    pytest.param(MsgType.Uvo, lambda: repeated(kit_frame(3, b"\x12\xff\x7f" + bytes(3000)), 100_000), 4096,
                 r"Decoding error for type qz_device_sdk::generated::uvo_proto::SensorApp: \[18, 255, 127, (?:0, ){60}0\] "
                 r"\.\.\. \(2939 more bytes\)", id="undecodable_payloads"),
]


@pytest.mark.parametrize("msg_type,stream,piece,first", HOSTILE)
def test_no_stream_makes_more_than_100_characters_of_records_per_byte(tmp_path, msg_type, stream, piece, first):
    """At Python's default level, with no handler set: the records Python prints on stderr."""
    data = stream()
    path = tmp_path / "stream"
    path.write_bytes(data)
    proc = run_python(f"""
        from qz_device_sdk import MessageParser, MsgType
        data = open({str(path)!r}, "rb").read()
        parser = MessageParser("dev", MsgType({msg_type.int_value}))
        for at in range(0, len(data), {piece}):
            parser.receive_data(data[at:at + {piece}])
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert re.fullmatch(first, proc.stderr.split("\n", 1)[0])
    assert len(proc.stderr) <= 100 * len(data)


def sensor_frame(msg_id):
    return kit_frame(3, bytes([0x08, msg_id]))


# Valid frames among false headers, the pieces they are fed in, and the frames found: the same as
# before the records were bounded and frames claimed inside a failed one took their checksums from
# its marks.
FALSE_HEADERS = [
    pytest.param(lambda: kit_head(0xFFFF) + sensor_frame(1) + sensor_frame(2), 4096, [1, 2],
                 id="frames_inside_a_false_claim"),
    pytest.param(lambda: b"".join(repeated(kit_head(0xFFFF), 88) + sensor_frame(k) for k in range(1, 41)), 4096,
                 list(range(1, 41)), id="dense_false_headers_between_frames"),
    pytest.param(lambda: b"".join(repeated(kit_head(0xFFFF), 2000) + sensor_frame(k) for k in range(1, 31)), 40_000,
                 [1, 2, 3, 4, 5, 6, 7], id="pieces_beyond_the_buffer_bound"),
    pytest.param(lambda: kit_head(30) + sensor_frame(1) + sensor_frame(2) + sensor_frame(3), 4096, [1, 2, 3],
                 id="false_claim_ending_inside_a_frame"),
    pytest.param(lambda: sensor_frame(1)[:9] + kit_head(0xFFFF) + sensor_frame(1)[9:] + sensor_frame(2), 4096, [2],
                 id="false_header_cutting_a_frame"),
    pytest.param(lambda: kit_frame(3, b"\x08\x01\xa2\x06\x0b" + kit_head(0xFFFF)) + sensor_frame(2), 4096, [1, 2],
                 id="false_header_inside_a_payload"),
]


@pytest.mark.parametrize("stream,piece,found", FALSE_HEADERS)
async def test_frames_among_false_headers_are_found(responses, stream, piece, found):
    parser = MessageParser("kit", MsgType.Uvo)
    await parser.start_message_stream()
    data = stream() + bytes(65_548) + sensor_frame(127)  # the last false claim ends; a frame marks the end
    for at in range(0, len(data), piece):
        parser.receive_data(data[at:at + piece])
    await wait_until(lambda: responses and responses[-1][1] == '{"Sensor2App":{"msgId":127}}')
    assert [json.loads(text)["Sensor2App"]["msgId"] for _, text in responses[:-1]] == found


def test_start_message_stream_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        MessageParser("dev", MsgType.Uvo).start_message_stream()


async def wait_until(condition, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "timed out"
        await asyncio.sleep(0.005)


async def test_kit_messages_reach_the_response_callback(responses, caplog):
    caplog.set_level("INFO", logger="qz_device_sdk.uvo.data")
    parser = MessageParser("kit-7", MsgType.Uvo)
    assert await parser.start_message_stream() == ()
    parser.receive_data(kit_frame(3, b"\x08\x07"))                  # a sensor's response, msg_id 7
    parser.receive_data(kit_frame(3, b"\xa2\x01\x02\x08\x01"))      # a sample packet: buffered instead
    parser.receive_data(kit_frame(2, b"\x08\x04"))                  # the dongle's response
    await wait_until(lambda: len(responses) == 2)
    assert responses == [("kit-7", '{"Sensor2App":{"msgId":7}}'), ("kit-7", '{"Dongle2App":{"msgId":4}}')]
    infos = [r.getMessage() for r in caplog.records if r.name == "qz_device_sdk.uvo.data"]
    assert infos == ["Received message: Dongle2App(DongleApp { msg_id: 4, error: ErrNone, device_info: None, "
                     "setup_info: None, pairing_status: None, ota_resp: None })"]


async def test_a_second_start_replaces_the_first_and_a_raising_callback_stops_none(hooks, caplog):
    caplog.set_level("ERROR", logger="qz_device_sdk")
    calls = []

    def callback(device_id, text):
        calls.append(text)
        raise ValueError("reported")

    qz_device_sdk.set_msg_resp_callback(callback)
    try:
        parser = MessageParser("kit", MsgType.Uvo)
        await parser.start_message_stream()
        await parser.start_message_stream()
        parser.receive_data(kit_frame(3, b"\x08\x01"))
        parser.receive_data(kit_frame(3, b"\x08\x02"))
        await wait_until(lambda: len(calls) == 2)
        await asyncio.sleep(0.05)  # a second task would deliver each once more
        assert calls == ['{"Sensor2App":{"msgId":1}}', '{"Sensor2App":{"msgId":2}}']
        errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
        assert len(errors) == 2
        assert errors[0].startswith("Error calling callback: PyErr { type: <class 'ValueError'>, "
                                    "value: ValueError('reported'), traceback: Some(<traceback object at 0x")
    finally:
        hooks.clear_msg_resp_callback()


async def test_stream_outlives_the_python_parser(responses):
    parser = MessageParser("kit", MsgType.Uvo)
    await parser.start_message_stream()
    frame = kit_frame(3, b"\x08\x09")
    parser.receive_data(frame[:5])  # a frame cut at the chunk boundary arrives whole
    parser.receive_data(frame[5:])
    del parser
    await wait_until(lambda: responses == [("kit", '{"Sensor2App":{"msgId":9}}')])
