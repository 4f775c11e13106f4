"""The enumeration classes of the hand, the kit, the signal settings and the BLE central, and the two
register maps: one table of constructor and comparison cases run over every class."""
import pytest

import qz_device_sdk
from qz_device_sdk import ble, uvo, vorak

ROWS = {
    vorak.VorakFirmwareType: "RS485Protobuf V1Standard V1Touch V2Standard",
    vorak.Baudrate: "Baud115200 Baud57600 Baud19200 Baud460800",
    vorak.BaudrateCAN: "Baud100Kbps Baud125Kbps Baud200Kbps Baud250Kbps Baud400Kbps Baud500Kbps Baud800Kbps "
                       "Baud1Mbps Baud2Mbps Baud4Mbps Baud5Mbps",
    vorak.VorakError: "None Unknown InvalidParams InvalidData ParseFailed AllocFailed ReadFailed OperationFailed "
                      "SystemIsBusy=11",
    vorak.SkuType: "MediumRight=1 MediumLeft SmallRight SmallLeft",
    vorak.FingerId: "Thumb=1 ThumbAux Index Middle Ring Pinky",
    vorak.FingerUnitMode: "Normalized Physical",
    vorak.MotorState: "Idle Running Stall Turbo",
    vorak.LedMode: "None Shutdown Keep Blink OneShot Blink0_5Hz Blink2Hz",
    vorak.LedColor: "Unchanged R G RG B RB GB RGB",
    vorak.ForceLevel: "Small=1 Normal Full",
    vorak.PressState: "None Down Up",
    vorak.ActionSequenceId: "DefaultGestureOpen=1 DefaultGestureFist DefaultGesturePinchTwo DefaultGesturePinchThree "
                            "DefaultGesturePinchSide DefaultGesturePoint CustomGesture1=10 CustomGesture2 "
                            "CustomGesture3 CustomGesture4 CustomGesture5 CustomGesture6",
    vorak.ActionCmd: "SetStart=1 SetFinish ReadStart ReadFinish Save Run",
    vorak.ActionStatus: "Idle Running Completed Error",
    vorak.DfuState: "Idle Starting Started Transfer Completed Aborted",
    uvo.SamplingRate: "SAMPLING_RATE_NONE SAMPLING_RATE_OFF SAMPLING_RATE_25 SAMPLING_RATE_50 SAMPLING_RATE_100 "
                      "SAMPLING_RATE_200",
    uvo.AfeSampleRate: "AFE_SR_INVALID AFE_SR_OFF AFE_SR_125 AFE_SR_250 AFE_SR_500 AFE_SR_1000 AFE_SR_2000",
    uvo.UvoImuSampleRate: "IMU_SR_UNUSED IMU_SR_OFF IMU_SR_25 IMU_SR_50 IMU_SR_100 IMU_SR_400",
    uvo.MagSampleRate: "MAG_SR_UNUSED MAG_SR_OFF MAG_SR_10 MAG_SR_20 MAG_SR_50 MAG_SR_100",
    uvo.CtrlBoxPort: "PORT_NONE PORT_A PORT_B PORT_C PORT_D PORT_E PORT_F",
    qz_device_sdk.NoiseTypes: "FIFTY SIXTY FIFTY_AND_SIXTY",
    qz_device_sdk.DownsamplingOperations: "Mean Median Max Min Sum First Last Extremes",
    ble.CentralAdapterState: "Unknown PoweredOn PoweredOff",
    ble.ConnectionState: "Connecting Connected Disconnecting Disconnected",
}


def rows_of(cls):
    """[(name, value)] in declaration order; a name "X=n" restarts the count at n."""
    rows, value = [], 0
    for word in ROWS[cls].split():
        name, _, start = word.partition("=")
        value = int(start) if start else value
        rows.append((name, value))
        value += 1
    return rows


CLASSES = list(ROWS)
ids = [c.__name__ for c in CLASSES]


def catch(call):
    try:
        return call()
    except BaseException as e:  # the fatal-error exception is no Exception
        return e


def is_panic(e, text):
    return type(e).__name__ == "PanicException" and not isinstance(e, Exception) and str(e) == text


class Index:
    """An object that converts to an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def selected_by(cls, byte):
    """The row a constructor must give for a low byte, or None when it must refuse it."""
    return next((name for name, v in rows_of(cls) if v == byte), None)


# Constructor arguments, each with the low byte it selects, or the exception it raises.
CTOR_CASES = [
    pytest.param(lambda last: last + 256, lambda last: last, id="row_plus_256"),
    pytest.param(lambda last: last - 256, lambda last: last, id="row_minus_256"),
    pytest.param(lambda last: last + 0x7FFFFF00, lambda last: last, id="high_bits_ignored"),
    pytest.param(lambda last: -1, lambda last: 255, id="minus_one"),
    pytest.param(lambda last: -2**31, lambda last: 0, id="int32_min"),
    pytest.param(lambda last: True, lambda last: 1, id="true"),
    pytest.param(lambda last: False, lambda last: 0, id="false"),
    pytest.param(lambda last: Index(last + 512), lambda last: last, id="index_object"),
    pytest.param(lambda last: 2**31, lambda last: (OverflowError, "out of range integral type conversion attempted"),
                 id="above_int32"),
    pytest.param(lambda last: -2**31 - 1,
                 lambda last: (OverflowError, "out of range integral type conversion attempted"), id="below_int32"),
    pytest.param(lambda last: 2**64, lambda last: (OverflowError, ""), id="beyond_int64"),
    pytest.param(lambda last: float(last), lambda last: (TypeError, "argument 'value': "), id="float"),
    pytest.param(lambda last: str(last), lambda last: (TypeError, "argument 'value': "), id="str"),
    pytest.param(lambda last: None, lambda last: (TypeError, "argument 'value': "), id="none"),
    pytest.param(lambda last: vorak.PressState.Down, lambda last: (TypeError, "argument 'value': "),
                 id="row_of_another_class"),
]


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
@pytest.mark.parametrize("arg,outcome", CTOR_CASES)
def test_constructor(cls, arg, outcome):
    last = rows_of(cls)[-1][1]
    expected = outcome(last)
    got = catch(lambda: cls(arg(last)))
    if isinstance(expected, tuple):
        kind, prefix = expected
        assert type(got) is kind and str(got).startswith(prefix), repr(got)
    elif selected_by(cls, expected) is None:
        assert is_panic(got, f"Invalid value for enum {cls.__name__}"), repr(got)
    else:
        assert type(got) is cls and got == getattr(cls, selected_by(cls, expected)), repr(got)


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_own_row_is_no_constructor_argument(cls):
    with pytest.raises(TypeError, match="^argument 'value': "):
        cls(getattr(cls, rows_of(cls)[0][0]))


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_every_byte_names_its_row_or_is_refused(cls):
    for byte in range(256):
        name = selected_by(cls, byte)
        got = catch(lambda: cls(byte))
        if name is None:
            assert is_panic(got, f"Invalid value for enum {cls.__name__}"), (byte, got)
            continue
        row = getattr(cls, name)
        assert type(got) is cls and got == row and got is not row, byte
        assert (int(got), got.int_value, repr(got), str(got)) == (byte, byte, f"{cls.__name__}.{name}",
                                                                     f"{cls.__name__}.{name}")


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_rows_are_class_attributes_in_declaration_order(cls):
    declared = [(name, int(v)) for name, v in vars(cls).items() if isinstance(v, cls)]
    assert declared == rows_of(cls)
    name = rows_of(cls)[0][0]
    assert getattr(cls, name) is getattr(cls, name)
    assert cls(value=rows_of(cls)[0][1]) == getattr(cls, name)


def other_row_with_value(cls, value):
    return next(getattr(o, n) for o in CLASSES if o is not cls for n, v in rows_of(o) if v == value)


# (other operand maker, expected ==): `x` is the class's first row, `v` its value.
COMPARE_CASES = [
    pytest.param(lambda cls, x, v: v, True, id="its_value"),
    pytest.param(lambda cls, x, v: cls(v), True, id="constructed_row"),
    pytest.param(lambda cls, x, v: Index(v), True, id="index_object"),
    pytest.param(lambda cls, x, v: getattr(cls, rows_of(cls)[-1][0]), False, id="other_row"),
    pytest.param(lambda cls, x, v: v + 256, False, id="value_plus_256"),
    pytest.param(lambda cls, x, v: v - 256, False, id="negative"),
    pytest.param(lambda cls, x, v: float(v), False, id="float"),
    pytest.param(lambda cls, x, v: repr(x).split(".")[1], False, id="row_name"),
    pytest.param(lambda cls, x, v: None, False, id="none"),
    pytest.param(lambda cls, x, v: other_row_with_value(cls, v), False, id="same_value_other_class"),
]


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
@pytest.mark.parametrize("other,equal", COMPARE_CASES)
def test_equality(cls, other, equal):
    name, v = rows_of(cls)[0]
    x = getattr(cls, name)
    y = other(cls, x, v)
    assert ((x == y), (y == x), (x != y), (y != x)) == (equal, equal, not equal, not equal)


@pytest.mark.parametrize("cls", CLASSES, ids=ids)
def test_unsupported_operations(cls):
    a, b = (getattr(cls, name) for name, _ in rows_of(cls)[:2])
    for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b, lambda: hash(a), lambda: {a},
               lambda: [0, 1][a], lambda: a + 1, lambda: hex(a)):
        with pytest.raises(TypeError):
            op()
    with pytest.raises(AttributeError):
        a.int_value = 3
    with pytest.raises(AttributeError):
        a.extra = 1
    assert bool(a) and bool(b)  # value 0 rows included


def test_value_one_equals_true():
    assert vorak.Baudrate.Baud57600 == True  # noqa: E712
    assert vorak.Baudrate.Baud115200 != True  # noqa: E712


def test_rows_named_none_are_reached_by_getattr():
    for cls in (vorak.VorakError, vorak.LedMode, vorak.PressState):
        row = getattr(cls, "None")
        assert (repr(row), int(row)) == (f"{cls.__name__}.None", 0)


def test_kit_rate_takes_only_the_low_byte():
    # 262 & 0xFF is 6, a row of its own: the low-byte rule holds for every class.
    assert uvo.AfeSampleRate(262) == uvo.AfeSampleRate.AFE_SR_2000


def test_motor_state_constructor_refuses_what_records_clamp():
    got = catch(lambda: vorak.MotorState(4))
    assert is_panic(got, "Invalid value for enum MotorState")


# ---- register maps ----

REGISTER_MAPS = [
    pytest.param(vorak.RegisterAddressV1, 112, {
        "EnterOta": 900, "SkuType": 901, "SetFactoryKey": 910, "StallDuration": 936, "Position": 1010,
        "Speed": 1016, "Led": 1022, "Current": 1023, "ManualCalibration": 1034, "ActionData": 1100,
        "GetVoltage": 2024, "GetSn": 3010, "GetThumbSelfProximity1": 4006, "GetIndexMutualProximity": 4022,
        "GetPinkyMutualProximity1": 4065, "GetPinkyStatus": 4067, "SetPinkyReset": 4104,
        "SetTouchEnabledPinky": 4114, "GetTouchFwVersion": 4200, "GetTouchRawDataIndex": 4322,
        "GetTouchRawDataPinky": 4388}, id="v1"),
    pytest.param(vorak.RegisterAddressV2, 52, {
        "EnterOta": 900, "ResetGesture": 902, "ResetSettings": 903, "ThumbFlexCurrent": 930, "PinkyCurrent": 935,
        "UnitMode": 937, "FingerMaxCurrentRead": 964, "BaudrateCAN": 1002, "PositionAndSpeed": 1022,
        "Speed": 1034, "PositionAndSpeedSingle": 1055, "Led": 1064, "ManualCalibration": 1069,
        "PositionByPercent": 1070, "GetButtonStatus": 2025, "GetSn": 3010}, id="v2"),
]


@pytest.mark.parametrize("cls,count,sample", REGISTER_MAPS)
def test_register_map_rows(cls, count, sample):
    rows = [(name, row) for name, row in vars(cls).items() if isinstance(row, cls)]
    addresses = [int(row) for _, row in rows]
    assert len(rows) == count
    assert addresses == sorted(set(addresses))  # ascending, no address twice
    for name, row in rows:
        assert repr(row) == str(row) == f"{cls.__name__}.{name}"
        assert row == int(row) and int(row) == row and row is getattr(cls, name)
    assert {name: int(getattr(cls, name)) for name in sample} == sample


@pytest.mark.parametrize("cls,count,sample", REGISTER_MAPS)
def test_register_map_has_no_constructor_and_no_int_value(cls, count, sample):
    for args in ((), (900,)):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls(*args)
    row = cls.EnterOta
    with pytest.raises(AttributeError):
        row.int_value
    for op in (lambda: hash(row), lambda: {row: 1}, lambda: row < cls.SkuType, lambda: hex(row),
               lambda: [0][row:]):
        with pytest.raises(TypeError):
            op()


@pytest.mark.parametrize("other,equal", [
    pytest.param(900, True, id="its_address"),
    pytest.param(Index(900), True, id="index_object"),
    pytest.param(900 + 65536, False, id="address_plus_65536"),
    pytest.param(-1, False, id="negative"),
    pytest.param(900.0, False, id="float"),
    pytest.param(vorak.RegisterAddressV2.EnterOta, False, id="same_address_other_map"),
    pytest.param(vorak.RegisterAddressV1.SkuType, False, id="other_row"),
])
def test_register_map_equality(other, equal):
    x = vorak.RegisterAddressV1.EnterOta
    assert ((x == other), (other == x), (x != other), (other != x)) == (equal, equal, not equal, not equal)


def test_register_maps_share_names_not_addresses():
    v1, v2 = vorak.RegisterAddressV1, vorak.RegisterAddressV2
    assert v2.Speed == 1034 and v2.Speed != 1016 and v1.Speed == 1016
    assert v2.Speed != v1.ManualCalibration and int(v2.Speed) == int(v1.ManualCalibration)
    assert v2.ResetGesture != 902 + 65536
    for name in ("GetVoltage", "GetThumbNormalForce1", "GetTouchRawDataThumb"):
        assert not hasattr(v2, name)
