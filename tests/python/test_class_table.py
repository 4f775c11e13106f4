"""Registration order and the class shape of the enumerations, register maps, records and filter settings."""
import weakref

import pytest

import qz_device_sdk

# Every module's classes in registration order; the classes of other areas are named so that the
# relative order of these holds once they are added.
ORDER = {
    "qz_device_sdk": "LogLevel MsgType NoiseTypes DownsamplingOperations MessageParser MessageStream PyTcpClient "
                     "PyTcpStream PySerialStream LowPassFilter HighPassFilter BandPassFilter BandStopFilter",
    "ble": "CentralAdapterState ConnectionState",
    "uvo": "SamplingRate AfeSampleRate UvoImuSampleRate MagSampleRate CtrlBoxPort PyUvoDevice",
    "vorak": "VorakFirmwareType Baudrate BaudrateCAN VorakError SkuType FingerId FingerUnitMode MotorState LedMode "
             "LedColor ForceLevel PressState ActionSequenceId ActionCmd ActionStatus DfuState RegisterAddressV1 "
             "RegisterAddressV2 PyModbusClient SerialPortCfg DeviceInfo MotorStatusData TouchSensorStatus "
             "TouchRawData LedInfo ButtonPressEvent ActionSequenceItem ActionSequence TurboConfig",
}

ENUMS = ("NoiseTypes DownsamplingOperations CentralAdapterState ConnectionState SamplingRate AfeSampleRate "
         "UvoImuSampleRate MagSampleRate CtrlBoxPort VorakFirmwareType Baudrate BaudrateCAN VorakError SkuType "
         "FingerId FingerUnitMode MotorState LedMode LedColor ForceLevel PressState ActionSequenceId ActionCmd "
         "ActionStatus DfuState").split()
# Class name -> constructor text signature, None for a class without constructor.
SIGNATURES = {name: "(value)" for name in ENUMS}
SIGNATURES.update({
    "MsgType": "(value)",
    "MessageParser": "(device_id, msg_type)",
    "MessageStream": None,
    "PyUvoDevice": "(port_name, baudrate)",
    "RegisterAddressV1": None,
    "RegisterAddressV2": None,
    "LowPassFilter": None,
    "HighPassFilter": None,
    "BandPassFilter": None,
    "BandStopFilter": None,
    "SerialPortCfg": "(slave_id, baudrate)",
    "DeviceInfo": "(sku_type, serial_number, firmware_version)",
    "MotorStatusData": "(positions, speeds, currents, states)",
    "TouchSensorStatus": "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, "
                         "tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, "
                         "self_proximity1, self_proximity2, mutual_proximity, status)",
    "TouchRawData": "(thumb, index, middle, ring, pinky)",
    "LedInfo": "(color, mode)",
    "ButtonPressEvent": "(timestamp, button_id, press_state)",
    "ActionSequenceItem": "(index, duration, positions, speeds, strengths)",
    "ActionSequence": "(action_id, data)",
    "TurboConfig": "(interval, duration)",
})


def module_of(name):
    return qz_device_sdk if name == "qz_device_sdk" else getattr(qz_device_sdk, name)


def class_named(name):
    module = next(m for m, names in ORDER.items() if name in names.split())
    return getattr(module_of(module), name)


@pytest.mark.parametrize("module", list(ORDER))
def test_registration_order(module):
    expected = ORDER[module].split()
    classes = [n for n in module_of(module).__all__ if n in expected]
    assert set(SIGNATURES) & set(expected) <= set(classes)
    assert classes == [n for n in expected if n in classes]


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_class_shape(name):
    cls = class_named(name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    signature = SIGNATURES[name]
    if signature is None:
        assert cls.__doc__ is None
        for args in ((), (1,)):
            with pytest.raises(TypeError) as info:
                cls(*args)
            assert str(info.value) == f"No constructor defined for {name}"
    else:
        assert (cls.__doc__, cls.__text_signature__) == ("", signature)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("make", [
    pytest.param(lambda: qz_device_sdk.vorak.FingerId.Thumb, id="enum_row"),
    pytest.param(lambda: qz_device_sdk.vorak.RegisterAddressV2.Pwm, id="register_row"),
    pytest.param(lambda: qz_device_sdk.vorak.TurboConfig(1, 2), id="record"),
])
def test_instances_take_no_attributes_and_no_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not hasattr(obj, "__dict__")


def test_int_value_has_an_empty_docstring():
    assert qz_device_sdk.uvo.CtrlBoxPort.int_value.__doc__ == ""
