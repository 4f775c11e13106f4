"""The hand's read-only records: constructors, properties, computed properties and their texts."""
import pytest

from qz_device_sdk import vorak as v

L = "\n          \t "  # the start of a field line of the multi-line texts
END = "\n      }"

ITEM_A = (1, 1000, [10, 65535], [-1, 32767], [-32768])
ITEM_A_TEXT = (f"ActionSequenceItem {{{L}index: 1,{L}duration: 1000,{L}positions: [10, 65535],{L}speeds: [-1, 32767],"
               f"{L}strengths: [-32768]{END}")
ITEM_B = (255, 0, [], [], [])
ITEM_B_TEXT = f"ActionSequenceItem {{{L}index: 255,{L}duration: 0,{L}positions: [],{L}speeds: [],{L}strengths: []{END}"

TEXTS = [
    pytest.param(lambda: v.DeviceInfo(v.SkuType.SmallLeft, "SN 1\"2'", "V1.2\n3"),
                 "DeviceInfo { sku_type: SmallLeft, serial_number: SN 1\"2', firmware_version: V1.2\n3 }",
                 id="device_info_text_unchanged"),
    pytest.param(lambda: v.DeviceInfo(v.SkuType.MediumRight, "", ""),
                 "DeviceInfo { sku_type: MediumRight, serial_number: , firmware_version:  }", id="device_info_empty"),
    pytest.param(lambda: v.SerialPortCfg(255, v.Baudrate.Baud460800),
                 "SerialPortCfg { slave_id: 255, baudrate: Baud460800 }", id="serial_port_cfg"),
    pytest.param(lambda: v.LedInfo(v.LedColor.RGB, v.LedMode.Blink0_5Hz),
                 "LedInfo { color: RGB, mode: Blink0_5Hz }", id="led_info"),
    pytest.param(lambda: v.LedInfo(v.LedColor.Unchanged, getattr(v.LedMode, "None")),
                 "LedInfo { color: Unchanged, mode: None }", id="led_info_none"),
    pytest.param(lambda: v.ButtonPressEvent(-2147483648, 7, v.PressState.Down),
                 "ButtonPressEvent { timestamp: -2147483648, button_id: 7, press_state: Down }",
                 id="button_press_negative"),
    pytest.param(lambda: v.TurboConfig(65535, 0), "TurboConfig { interval: 65535, duration: 0 }", id="turbo_config"),
    pytest.param(lambda: v.MotorStatusData([0, 200], [127, -128], [0, -1], [0, 1, 2, 3, 4, 255]),
                 f"MotorStatusData {{{L}positions: [0, 200],{L}speeds: [127, -128],{L}currents: [0, -1],"
                 f"{L}states: [Idle, Running, Stall, Turbo, Turbo, Turbo],{END}", id="motor_status_clamped"),
    pytest.param(lambda: v.MotorStatusData(b"", [], (), []),
                 f"MotorStatusData {{{L}positions: [],{L}speeds: [],{L}currents: [],{L}states: [],{END}",
                 id="motor_status_empty"),
    pytest.param(lambda: v.TouchSensorStatus(1, 2, 3, 4, 5, 6, 7, 8, 9, 4294967295, 0, 12, 65535),
                 f"TouchSensorStatus {{{L}normal_force1: 1, normal_force2: 2, normal_force3: 3,"
                 f"{L}tangential_force1: 4, tangential_force2: 5, tangential_force3: 6,"
                 f"{L}tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9,"
                 f"{L}self_proximity1: 4294967295, self_proximity2: 0, mutual_proximity: 12,{L}status: 65535{END}",
                 id="touch_sensor_status"),
    pytest.param(lambda: v.TouchRawData([1, 4294967295], [], [3], [], [5, 6, 7]),
                 f"TouchRawData {{{L}thumb: [1, 4294967295],{L}index: [],{L}middle: [3],{L}ring: [],"
                 f"{L}pinky: [5, 6, 7],{END}", id="touch_raw_data"),
    pytest.param(lambda: v.TouchRawData([], [], [], [], []),
                 f"TouchRawData {{{L}thumb: [],{L}index: [],{L}middle: [],{L}ring: [],{L}pinky: [],{END}",
                 id="touch_raw_data_empty"),
    pytest.param(lambda: v.ActionSequenceItem(*ITEM_A), ITEM_A_TEXT, id="action_item"),
    pytest.param(lambda: v.ActionSequenceItem(*ITEM_B), ITEM_B_TEXT, id="action_item_empty"),
    pytest.param(lambda: v.ActionSequence(v.ActionSequenceId.CustomGesture1, []),
                 f"ActionSequence {{{L}action_id: CustomGesture1,{L}data: []{END}", id="action_sequence_empty"),
    pytest.param(lambda: v.ActionSequence(v.ActionSequenceId.DefaultGesturePoint,
                                          [v.ActionSequenceItem(*ITEM_A), v.ActionSequenceItem(*ITEM_B)]),
                 f"ActionSequence {{{L}action_id: DefaultGesturePoint,{L}data: [{ITEM_A_TEXT}, {ITEM_B_TEXT}]{END}",
                 id="action_sequence_nested"),
]


@pytest.mark.parametrize("make,text", TEXTS)
def test_description(make, text):
    record = make()
    assert record.description == text
    if hasattr(type(record), "desc"):
        assert record.desc() == text


def test_desc_exists_on_its_records_only():
    with_desc = {v.DeviceInfo, v.MotorStatusData, v.TouchSensorStatus, v.TouchRawData, v.ActionSequenceItem}
    for cls in with_desc | {v.SerialPortCfg, v.LedInfo, v.ButtonPressEvent, v.ActionSequence, v.TurboConfig}:
        assert hasattr(cls, "desc") == (cls in with_desc), cls.__name__
        assert isinstance(vars(cls)["description"], type(v.TurboConfig.interval))  # a property, not a method
    assert v.DeviceInfo.desc.__text_signature__ == "($self)"


@pytest.mark.parametrize("cls,args,expected", [
    pytest.param(v.SerialPortCfg, (3, v.Baudrate.Baud19200), {"slave_id": 3, "baudrate": v.Baudrate.Baud19200},
                 id="serial_port_cfg"),
    pytest.param(v.DeviceInfo, (v.SkuType.SmallRight, "sn", "fw"),
                 {"sku_type": v.SkuType.SmallRight, "serial_number": "sn", "firmware_version": "fw"}, id="device_info"),
    pytest.param(v.MotorStatusData, ([0, 200], (1, -1), [-128], [3, 0]),
                 {"positions": b"\x00\xc8", "speeds": [1, -1], "currents": [-128],
                  "states": [v.MotorState.Turbo, v.MotorState.Idle]}, id="motor_status"),
    pytest.param(v.MotorStatusData, (b"\x05\x06", [], [], []), {"positions": b"\x05\x06"}, id="positions_from_bytes"),
    pytest.param(v.TouchSensorStatus, tuple(range(1, 14)),
                 dict(zip(v.TouchSensorStatus.__text_signature__[1:-1].split(", "), range(1, 14))),
                 id="touch_sensor_status"),
    pytest.param(v.TouchRawData, ([1], [2], [3], [4], [5]),
                 {"thumb": [1], "index": [2], "middle": [3], "ring": [4], "pinky": [5]}, id="touch_raw_data"),
    pytest.param(v.LedInfo, (v.LedColor.GB, v.LedMode.OneShot), {"color": v.LedColor.GB, "mode": v.LedMode.OneShot},
                 id="led_info"),
    pytest.param(v.ButtonPressEvent, (-5, 2147483647, v.PressState.Up),
                 {"timestamp": -5, "button_id": 2147483647, "press_state": v.PressState.Up}, id="button_press"),
    pytest.param(v.ActionSequenceItem, ITEM_A, dict(zip(("index", "duration", "positions", "speeds", "strengths"),
                                                        ITEM_A)), id="action_item"),
    pytest.param(v.TurboConfig, (1, 65535), {"interval": 1, "duration": 65535}, id="turbo_config"),
])
def test_properties_read_back_the_constructor_arguments(cls, args, expected):
    record = cls(*args)
    for name, value in expected.items():
        got = getattr(record, name)
        assert got == value and type(got) is type(value), name
        if not isinstance(got, (int, str)):
            assert getattr(record, name) is not got  # lists, bytes and rows are new on every read
        with pytest.raises(AttributeError):
            setattr(record, name, value)


def test_enumeration_property_is_a_new_equal_object():
    info = v.DeviceInfo(v.SkuType.MediumLeft, "a", "b")
    first, second = info.sku_type, info.sku_type
    assert first == second == v.SkuType.MediumLeft
    assert first is not second and first is not v.SkuType.MediumLeft


def test_keywords_in_any_order():
    by_keyword = v.LedInfo(mode=v.LedMode.Keep, color=v.LedColor.B)
    assert by_keyword.description == v.LedInfo(v.LedColor.B, v.LedMode.Keep).description


def test_record_keeps_no_reference_to_its_arguments():
    positions = [1, 2]
    status = v.MotorStatusData(positions, [], [], [])
    positions.append(3)
    assert status.positions == b"\x01\x02"


# One bad argument in an otherwise valid call: (class, valid arguments, index, bad value, error, text prefix).
OK_ARGS = {
    v.SerialPortCfg: (1, v.Baudrate.Baud115200),
    v.DeviceInfo: (v.SkuType.MediumRight, "s", "f"),
    v.MotorStatusData: ([], [], [], []),
    v.TouchSensorStatus: (0,) * 13,
    v.TouchRawData: ([],) * 5,
    v.LedInfo: (v.LedColor.R, v.LedMode.Keep),
    v.ButtonPressEvent: (0, 0, v.PressState.Up),
    v.ActionSequenceItem: (0, 0, [], [], []),
    v.ActionSequence: (v.ActionSequenceId.CustomGesture2, []),
    v.TurboConfig: (0, 0),
}
OVERFLOW = (OverflowError, "out of range integral type conversion attempted")


@pytest.mark.parametrize("cls,index,value,error", [
    pytest.param(v.SerialPortCfg, 0, 255, None, id="slave_id_255"),
    pytest.param(v.SerialPortCfg, 0, 256, OVERFLOW, id="slave_id_256"),
    pytest.param(v.SerialPortCfg, 1, 0, (TypeError, "argument 'baudrate': 'int' object cannot be converted to "
                                                    "'Baudrate'"), id="baudrate_int"),
    pytest.param(v.DeviceInfo, 0, v.Baudrate.Baud115200, (TypeError, "argument 'sku_type': 'Baudrate' object cannot "
                                                                     "be converted to 'SkuType'"),
                 id="sku_type_other_enum"),
    pytest.param(v.DeviceInfo, 1, 5, (TypeError, "argument 'serial_number': "), id="serial_number_int"),
    pytest.param(v.MotorStatusData, 0, [0, 255], None, id="position_255"),
    pytest.param(v.MotorStatusData, 0, [256], OVERFLOW, id="position_256"),
    pytest.param(v.MotorStatusData, 0, [-1], OVERFLOW, id="position_negative"),
    pytest.param(v.MotorStatusData, 1, [127, -128], None, id="speed_limits"),
    pytest.param(v.MotorStatusData, 1, [128], OVERFLOW, id="speed_128"),
    pytest.param(v.MotorStatusData, 2, [-129], OVERFLOW, id="current_minus_129"),
    pytest.param(v.MotorStatusData, 1, [1.0], (TypeError, "argument 'speeds': "), id="speed_float"),
    pytest.param(v.MotorStatusData, 1, "ab", (TypeError, "argument 'speeds': "), id="speeds_str"),
    pytest.param(v.MotorStatusData, 2, 5, (TypeError, "argument 'currents': "), id="currents_not_a_sequence"),
    pytest.param(v.MotorStatusData, 3, [256], OVERFLOW, id="state_256"),
    pytest.param(v.MotorStatusData, 3, [v.MotorState.Idle], (TypeError, "argument 'states': "), id="state_enum"),
    pytest.param(v.ButtonPressEvent, 0, 2147483648, OVERFLOW, id="timestamp_2_pow_31"),
    pytest.param(v.ButtonPressEvent, 1, -2147483649, OVERFLOW, id="button_id_below_int32"),
    pytest.param(v.ButtonPressEvent, 0, 2**64, (OverflowError, ""), id="timestamp_beyond_int64"),
    pytest.param(v.TurboConfig, 0, 65536, OVERFLOW, id="interval_65536"),
    pytest.param(v.TurboConfig, 1, -1, OVERFLOW, id="duration_negative"),
    pytest.param(v.TurboConfig, 1, 1.5, (TypeError, "argument 'duration': "), id="duration_float"),
    pytest.param(v.TouchSensorStatus, 8, 65536, OVERFLOW, id="force_65536"),
    pytest.param(v.TouchSensorStatus, 11, 4294967295, None, id="mutual_proximity_max"),
    pytest.param(v.TouchSensorStatus, 11, 4294967296, OVERFLOW, id="mutual_proximity_2_pow_32"),
    pytest.param(v.TouchSensorStatus, 9, -1, OVERFLOW, id="self_proximity_negative"),
    pytest.param(v.TouchSensorStatus, 12, 65536, OVERFLOW, id="status_65536"),
    pytest.param(v.TouchRawData, 4, [4294967296], OVERFLOW, id="raw_2_pow_32"),
    pytest.param(v.TouchRawData, 2, "12", (TypeError, "argument 'middle': "), id="raw_str"),
    pytest.param(v.ActionSequenceItem, 0, 256, OVERFLOW, id="item_index_256"),
    pytest.param(v.ActionSequenceItem, 2, [0, 65535], None, id="item_positions_limits"),
    pytest.param(v.ActionSequenceItem, 2, [65536], OVERFLOW, id="item_position_65536"),
    pytest.param(v.ActionSequenceItem, 3, [-32768, 32767], None, id="item_speed_limits"),
    pytest.param(v.ActionSequenceItem, 3, [32768], OVERFLOW, id="item_speed_32768"),
    pytest.param(v.ActionSequenceItem, 4, [-32769], OVERFLOW, id="item_strength_minus_32769"),
    pytest.param(v.ActionSequence, 0, 10, (TypeError, "argument 'action_id': 'int' object cannot be converted to "
                                                      "'ActionSequenceId'"), id="action_id_int"),
    pytest.param(v.ActionSequence, 1, [v.ActionSequenceItem(*ITEM_B), 1],
                 (TypeError, "argument 'data': 'int' object cannot be converted to 'ActionSequenceItem'"),
                 id="data_with_int"),
    pytest.param(v.ActionSequence, 1, "ab", (TypeError, "argument 'data': "), id="data_str"),
    pytest.param(v.LedInfo, 1, v.LedColor.R, (TypeError, "argument 'mode': 'LedColor' object cannot be converted to "
                                                         "'LedMode'"), id="mode_of_color"),
    pytest.param(v.ButtonPressEvent, 2, 1, (TypeError, "argument 'press_state': 'int' object cannot be converted to "
                                                       "'PressState'"), id="press_state_int"),
])
def test_argument_conversion(cls, index, value, error):
    args = list(OK_ARGS[cls])
    args[index] = value
    if error is None:
        cls(*args)
        return
    kind, prefix = error
    with pytest.raises(kind) as info:
        cls(*args)
    assert type(info.value) is kind and str(info.value).startswith(prefix)
    if kind is OverflowError and prefix:
        assert str(info.value) == prefix  # without the parameter's name


@pytest.mark.parametrize("call,text", [
    pytest.param(lambda: v.DeviceInfo(v.SkuType.SmallLeft, "s"),
                 "DeviceInfo.__new__() missing 1 required positional argument: 'firmware_version'", id="missing_one"),
    pytest.param(lambda: v.DeviceInfo(v.SkuType.SmallLeft, "s", "f", "x"),
                 "DeviceInfo.__new__() takes 3 positional arguments but 4 were given", id="one_too_many"),
    pytest.param(lambda: v.DeviceInfo(sku=v.SkuType.SmallLeft, serial_number="s", firmware_version="f"),
                 "DeviceInfo.__new__() got an unexpected keyword argument 'sku'", id="unknown_keyword"),
    pytest.param(lambda: v.TurboConfig(1, 2, interval=1),
                 "TurboConfig.__new__() got multiple values for argument 'interval'", id="repeated"),
    pytest.param(lambda: v.MotorStatusData(),
                 "MotorStatusData.__new__() missing 4 required positional arguments: 'positions', 'speeds', "
                 "'currents', and 'states'", id="missing_four"),
    pytest.param(lambda: v.LedInfo(), "LedInfo.__new__() missing 2 required positional arguments: 'color' and 'mode'",
                 id="missing_two"),
    pytest.param(lambda: v.DeviceInfo(1, 2, 3, firmware_version="f"),
                 "DeviceInfo.__new__() got multiple values for argument 'firmware_version'", id="keyword_after_all"),
])
def test_argument_binding(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("states,currents,idle", [
    pytest.param([0] * 6, [0] * 6, True, id="six_of_each"),
    pytest.param([0] * 5, [0] * 6, False, id="five_states"),
    pytest.param([0] * 6, [0] * 5, False, id="five_currents"),
    pytest.param([0] * 7, [0] * 7, False, id="seven_of_each"),
    pytest.param([0] * 5 + [1], [0] * 6, False, id="one_running"),
    pytest.param([0] * 6, [0] * 5 + [-1], False, id="one_current"),
])
def test_is_idle(states, currents, idle):
    assert v.MotorStatusData([], [], currents, states).is_idle is idle


CLOSED_AT = [55, 55, 99, 99, 99, 95]


@pytest.mark.parametrize("positions,opened,closed", [
    pytest.param([], True, True, id="empty"),
    pytest.param([0] * 6, True, False, id="all_open"),
    pytest.param([0] * 6 + [200], True, False, id="seventh_ignored_open"),
    pytest.param([0, 0, 1], False, False, id="one_moved"),
    pytest.param(CLOSED_AT, False, True, id="thresholds"),
    pytest.param(CLOSED_AT + [0], False, True, id="seventh_ignored_closed"),
    pytest.param([255] * 6, False, True, id="beyond_thresholds"),
    pytest.param([55, 55], False, True, id="two_positions"),
] + [pytest.param(CLOSED_AT[:i] + [CLOSED_AT[i] - 1] + CLOSED_AT[i + 1:], False, False, id=f"finger_{i}_short")
     for i in range(6)])
def test_is_opened_and_is_closed(positions, opened, closed):
    status = v.MotorStatusData(positions, [], [], [])
    assert (status.is_opened, status.is_closed) == (opened, closed)


@pytest.mark.parametrize("status,normal,abnormal", [
    pytest.param(0, True, False, id="normal"),
    pytest.param(1, False, True, id="abnormal"),
    pytest.param(2, False, False, id="two"),
    pytest.param(65535, False, False, id="max"),
])
def test_touch_sensor_status_flags(status, normal, abnormal):
    record = v.TouchSensorStatus(*(0,) * 12, status)
    assert (record.is_normal, record.is_abnormal) == (normal, abnormal)


def test_action_sequence_owns_copies_of_its_items():
    item = v.ActionSequenceItem(*ITEM_A)
    sequence = v.ActionSequence(v.ActionSequenceId.CustomGesture6, [item, item])
    first, second = sequence.data, sequence.data
    assert len(first) == 2 and first is not second
    assert all(type(i) is v.ActionSequenceItem for i in first)
    assert {id(i) for i in first}.isdisjoint({id(i) for i in second} | {id(item)})
    assert first[0] is not first[1]
    assert [i.description for i in first] == [ITEM_A_TEXT] * 2 == [i.description for i in second]
    assert sequence.action_id == v.ActionSequenceId.CustomGesture6
    assert v.ActionSequence(v.ActionSequenceId.CustomGesture6, (item,)).data[0].description == ITEM_A_TEXT


def test_records_compare_and_hash_by_identity():
    a, b = v.TurboConfig(1, 2), v.TurboConfig(1, 2)
    assert a != b and a == a
    assert hash(a) == object.__hash__(a)


@pytest.mark.parametrize("cls,name,doc", [
    pytest.param(v.DeviceInfo, "sku_type", "Hand SKU", id="sku_type"),
    pytest.param(v.DeviceInfo, "serial_number", "Serial number", id="serial_number"),
    pytest.param(v.DeviceInfo, "firmware_version", "Firmware version", id="firmware_version"),
    pytest.param(v.MotorStatusData, "speeds", "Motor speed", id="speeds"),
    pytest.param(v.MotorStatusData, "currents", "Motor current", id="currents"),
    pytest.param(v.MotorStatusData, "states", "Motor PWM\nMotor state", id="states"),
    pytest.param(v.SerialPortCfg, "baudrate", "Baud rate for the serial communication", id="baudrate"),
    pytest.param(v.SerialPortCfg, "slave_id",
                 "Slave ID for the protocol\n"
                 "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
                 "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for "
                 "control commands)", id="slave_id"),
    pytest.param(v.TurboConfig, "interval", "", id="undocumented"),
    pytest.param(v.MotorStatusData, "is_idle", "", id="computed"),
])
def test_property_docstrings(cls, name, doc):
    assert vars(cls)[name].__doc__ == doc


def test_positions_docstring_names_the_six_bytes():
    assert v.MotorStatusData.positions.__doc__.startswith("Motor positions, ")
