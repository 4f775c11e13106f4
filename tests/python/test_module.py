import ctypes
import inspect
import subprocess
from importlib import metadata

import pytest

import qz_device_sdk
from conftest import VERSION, run_python


def test_root_module_tree():
    assert qz_device_sdk.__doc__ == ""
    assert qz_device_sdk.__all__[-4:] == ["ble", "uvo", "armband", "vorak"]
    for name in ("ble", "uvo", "armband", "vorak"):
        child = getattr(qz_device_sdk, name)
        assert inspect.ismodule(child)
        assert child.__name__ == name
        assert child.__doc__ is None


def test_armband_is_empty():
    armband = qz_device_sdk.armband
    assert not hasattr(armband, "__all__")
    assert set(vars(armband)) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}


def test_children_are_not_importable_by_dotted_name():
    from qz_device_sdk import vorak  # noqa: F401  attribute access works
    with pytest.raises(ImportError):
        __import__("qz_device_sdk.vorak")


# Every module's names in registration order: classes, functions, then (root) the child modules.
# Names that other areas add may still be absent; what is present keeps this order.
ALL = {
    "qz_device_sdk": "LogLevel MsgType NoiseTypes DownsamplingOperations MessageParser MessageStream PyTcpClient "
                     "PyTcpStream PySerialStream LowPassFilter HighPassFilter BandPassFilter BandStopFilter get_bytes "
                     "available_usb_ports set_msg_resp_callback set_eeg_data_callback set_imu_data_callback "
                     "set_imp_data_callback ble uvo armband vorak",
    "ble": "CentralAdapterState ConnectionState init_adapter start_scan stop_scan connect disconnect "
           "set_adapter_state_callback set_device_discovered_callback set_scan_result_callback "
           "set_connection_state_callback set_received_data_callback set_battery_level_callback "
           "set_device_info_callback",
    "uvo": "SamplingRate AfeSampleRate UvoImuSampleRate MagSampleRate CtrlBoxPort PyUvoDevice uvo_set_flex_buffer_cfg "
           "uvo_set_afe_buffer_cfg uvo_set_imu_buffer_cfg uvo_set_mag_buffer_cfg uvo_clear_flex_buffer "
           "uvo_clear_afe_buffer uvo_clear_imu_buffer uvo_clear_mag_buffer get_flex_buffer get_afe_buffer "
           "get_imu_buffer get_mag_buffer",
    "vorak": "VorakFirmwareType Baudrate BaudrateCAN VorakError SkuType FingerId FingerUnitMode MotorState LedMode "
             "LedColor ForceLevel PressState ActionSequenceId ActionCmd ActionStatus DfuState RegisterAddressV1 "
             "RegisterAddressV2 PyModbusClient SerialPortCfg DeviceInfo MotorStatusData TouchSensorStatus "
             "TouchRawData LedInfo ButtonPressEvent ActionSequenceItem ActionSequence TurboConfig init_config "
             "modbus_open modbus_close list_available_ports",
}

# Module function -> its text signature.
SIGNATURES = {
    "get_bytes": "()", "available_usb_ports": "(vid, pid)", "set_msg_resp_callback": "(func)",
    "set_eeg_data_callback": "(func)", "set_imu_data_callback": "(func)", "set_imp_data_callback": "(func)",
    "init_adapter": "()", "start_scan": "(with_uuids=None)", "stop_scan": "()", "connect": "(id)",
    "disconnect": "(id)", "uvo_set_flex_buffer_cfg": "(buff_len)", "uvo_set_afe_buffer_cfg": "(buff_len)",
    "uvo_set_imu_buffer_cfg": "(imu_buffer_len)", "uvo_set_mag_buffer_cfg": "(mag_buffer_len)",
    "uvo_clear_flex_buffer": "()", "uvo_clear_afe_buffer": "()", "uvo_clear_imu_buffer": "()",
    "uvo_clear_mag_buffer": "()", "get_flex_buffer": "(take, clean)", "get_afe_buffer": "(take, clean)",
    "get_imu_buffer": "(take, clean)", "get_mag_buffer": "(take, clean)", "init_config": "(fw_type)",
    "modbus_open": "(port_name, baudrate, slave_id)", "modbus_close": "(client)", "list_available_ports": "()",
}
SIGNATURES.update({name: "(func)" for name in ALL["ble"].split() if name.endswith("_callback")})


def module_named(name):
    return qz_device_sdk if name == "qz_device_sdk" else getattr(qz_device_sdk, name)


@pytest.mark.parametrize("name", list(ALL))
def test_all_lists_what_was_added_in_order(name):
    module = module_named(name)
    expected = ALL[name].split()
    names = module.__all__
    assert set(names) <= set(expected), set(names) - set(expected)
    assert names == [n for n in expected if n in names]
    for n in names:
        assert hasattr(module, n), n


@pytest.mark.parametrize("name", list(ALL))
def test_function_signatures_and_modules(name):
    module = module_named(name)
    for n in module.__all__:
        f = getattr(module, n)
        if n in SIGNATURES and f is not None:
            assert (f.__text_signature__, f.__doc__, f.__module__) == (SIGNATURES[n], None, name), n


def test_second_initialisation_fails():
    proc = run_python("""
        import sys
        import qz_device_sdk
        del sys.modules["qz_device_sdk"]
        try:
            import qz_device_sdk
        except ImportError as e:
            print("ImportError:", e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert "ImportError: qz_device_sdk may only be initialized once per interpreter process" in proc.stdout


def test_import_starts_no_thread():
    proc = run_python("""
        import os
        before = len(os.listdir("/proc/self/task"))
        import qz_device_sdk
        print(before, len(os.listdir("/proc/self/task")))
    """)
    assert proc.returncode == 0, proc.stderr
    before, after = proc.stdout.split()
    assert before == after


def test_get_bytes(caplog):
    caplog.set_level("INFO", logger="qz_device_sdk.python.py_mod")
    assert qz_device_sdk.get_bytes() == "hello_python"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("qz_device_sdk.python.py_mod", 20, "data len: 108")]
    with pytest.raises(TypeError):
        qz_device_sdk.get_bytes(1)


def test_exports_exactly_the_entry_point_and_free_string():
    """Nothing else the module carries (Asio's statics, fmt, the codec) binds process-wide, where
    another extension built with its own copies would share their state."""
    table = subprocess.run(["readelf", "--dyn-syms", "--wide", qz_device_sdk.__file__],
                           capture_output=True, text=True, check=True).stdout
    exported = {}
    for row in table.splitlines():
        cols = row.split()  # Num: Value Size Type Bind Vis Ndx Name
        if len(cols) >= 8 and cols[0][:-1].isdigit() and cols[6] != "UND" and cols[4] != "LOCAL":
            exported[cols[7]] = cols[4]
    assert exported == {"PyInit_qz_device_sdk": "GLOBAL", "free_string": "GLOBAL"}


def test_distribution_version_is_the_one_in_the_version_header():
    assert metadata.version("qz_device_sdk") == VERSION


def test_free_string():
    # In a fresh interpreter: there, no free chunk of the heap is as large as the text, so malloc
    # maps it apart and its release shows as a mapping given back.
    proc = run_python("""
    import ctypes
    import qz_device_sdk
    lib = ctypes.CDLL(qz_device_sdk.__file__)
    lib.free_string.argtypes = [ctypes.c_void_p]
    lib.free_string(None)  # ignored

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                    "fsmblks", "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.mallinfo2.restype = MallInfo2
    size = 64 << 20  # beyond any mmap threshold: a mapping of its own, given back when freed
    text = libc.malloc(size)
    ctypes.memmove(text, b"abc\\0", 4)
    mapped = libc.mallinfo2().hblkhd
    lib.free_string(text)
    print(mapped - libc.mallinfo2().hblkhd >= size)
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]


def test_kept_objects_are_made_without_holding_a_guard_and_never_kept_as_null(hooks):
    # The maker lets go of the interpreter lock: threads that come meanwhile must not deadlock
    # waiting for it, and a failed making is tried again instead of being kept.
    proc = run_python("""
    import threading
    import qz_device_sdk
    make = qz_device_sdk._testing.cached_object
    try:
        make(True, 0)
    except RuntimeError as e:
        print("failed:", e)
    got = []
    threads = [threading.Thread(target=lambda: got.append(make(False, 100))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(got), len({id(o) for o in got}), make(False, 0) is got[0])
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["failed: not made", "4 1 True"]


LogLevel = qz_device_sdk.LogLevel


@pytest.mark.parametrize("expr, expected", [
    pytest.param(lambda: LogLevel.Info == 2, True, id="eq-int"),
    pytest.param(lambda: 2 == LogLevel.Info, True, id="eq-int-reflected"),
    pytest.param(lambda: LogLevel.Warn == True, True, id="eq-bool"),  # noqa: E712
    pytest.param(lambda: LogLevel.Info == LogLevel.Warn, False, id="other-row"),
    pytest.param(lambda: LogLevel.Info == 258, False, id="out-of-byte"),
    pytest.param(lambda: LogLevel.Info == 2.0, False, id="float"),
    pytest.param(lambda: LogLevel.Info != "Info", True, id="ne-str"),
    pytest.param(lambda: int(LogLevel.Trace), 4, id="int"),
    pytest.param(lambda: repr(LogLevel.Debug), "LogLevel.Debug", id="repr"),
    pytest.param(lambda: str(LogLevel.Error), "LogLevel.Error", id="str"),
    pytest.param(lambda: LogLevel.Error is LogLevel.Error, True, id="same-object"),
    pytest.param(lambda: bool(LogLevel.Error), True, id="truthy-zero-row"),
])
def test_log_level_values(expr, expected):
    assert expr() == expected


@pytest.mark.parametrize("expr, error, text", [
    pytest.param(lambda: LogLevel(), TypeError, "No constructor defined for LogLevel", id="ctor"),
    pytest.param(lambda: LogLevel(2), TypeError, "No constructor defined for LogLevel", id="ctor-arg"),
    pytest.param(lambda: hash(LogLevel.Error), TypeError, None, id="hash"),
    pytest.param(lambda: LogLevel.Info < LogLevel.Trace, TypeError, None, id="order"),
    pytest.param(lambda: LogLevel.Error.int_value, AttributeError, None, id="int-value"),
    pytest.param(lambda: setattr(LogLevel.Error, "x", 1), AttributeError, None, id="no-dict"),
])
def test_log_level_refusals(expr, error, text):
    with pytest.raises(error) as info:
        expr()
    if text:
        assert str(info.value) == text


def test_class_shape():
    assert (LogLevel.__module__, LogLevel.__qualname__, LogLevel.__doc__) == ("builtins", "LogLevel", None)
    with pytest.raises(TypeError):
        type("Sub", (LogLevel,), {})
    import weakref
    with pytest.raises(TypeError):
        weakref.ref(LogLevel.Error)
