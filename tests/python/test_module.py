import ctypes
import inspect

import pytest

import qz_device_sdk
from conftest import run_python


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


def test_all_lists_what_was_added_in_order():
    for module in (qz_device_sdk, qz_device_sdk.ble, qz_device_sdk.uvo, qz_device_sdk.vorak):
        names = getattr(module, "__all__", [])
        assert len(names) == len(set(names))
        for name in names:
            assert hasattr(module, name), name
    root = qz_device_sdk.__all__
    assert root[0] == "LogLevel"
    assert root.index("get_bytes") < root.index("ble")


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


def test_get_bytes(caplog):
    caplog.set_level("INFO", logger="qz_device_sdk.python.py_mod")
    assert qz_device_sdk.get_bytes() == "hello_python"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("qz_device_sdk.python.py_mod", 20, "data len: 108")]
    with pytest.raises(TypeError):
        qz_device_sdk.get_bytes(1)


def test_function_signatures():
    f = qz_device_sdk.get_bytes
    assert (f.__text_signature__, f.__doc__, f.__module__) == ("()", None, "qz_device_sdk")


def test_free_string():
    lib = ctypes.CDLL(qz_device_sdk.__file__)
    lib.free_string.argtypes = [ctypes.c_void_p]
    lib.free_string(None)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    text = libc.malloc(8)
    ctypes.memmove(text, b"abc\0", 4)
    lib.free_string(text)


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
