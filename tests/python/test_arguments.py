"""Conversion of call arguments by the binding layer, through native hooks that echo what they got."""
import pytest

import qz_device_sdk

OVERFLOW = "out of range integral type conversion attempted"


class Index:
    """An object that converts to an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Str(str):
    pass


class Bytes(bytes):
    pass


# (hook name, argument, expected result)
ACCEPTED = [
    pytest.param("echo_u16_list", [0, 65535], [0, 65535], id="u16_list"),
    pytest.param("echo_u16_list", (1, Index(2)), [1, 2], id="u16_tuple_with_index_object"),
    pytest.param("echo_u16_list", range(3), [0, 1, 2], id="u16_range"),
    pytest.param("echo_u16_list", b"\x01\xff", [1, 255], id="u16_bytes"),
    pytest.param("echo_u16_list", bytearray(b"\x02"), [2], id="u16_bytearray"),
    pytest.param("echo_u16_list", [], [], id="u16_empty"),
    pytest.param("echo_i16_list", [-32768, 32767, True], [-32768, 32767, 1], id="i16_limits"),
    pytest.param("echo_rows", [[1], (2, 3), []], [[1], [2, 3], []], id="rows"),
    pytest.param("echo_u8", 255, 255, id="u8_max"),
    pytest.param("echo_u8", True, 1, id="u8_true"),
    pytest.param("echo_u8", Index(7), 7, id="u8_index_object"),
    pytest.param("echo_u64", 2**64 - 1, 2**64 - 1, id="u64_max"),
    pytest.param("echo_bool", False, False, id="bool"),
    pytest.param("echo_str", Str("sub"), "sub", id="str_subclass"),
    pytest.param("echo_str", "a\0b", "a\0b", id="str_with_nul"),
    pytest.param("echo_cstr", "/dev/ttyUSB0", "/dev/ttyUSB0", id="cstr"),
    pytest.param("echo_bytes", Bytes(b"\x00x"), b"\x00x", id="bytes_subclass"),
]


@pytest.mark.parametrize("hook,arg,expected", ACCEPTED)
def test_accepted(hooks, hook, arg, expected):
    got = getattr(hooks, hook)(arg)
    assert got == expected and type(got) is type(expected)


# (hook name, parameter, argument, exception, exact text); a TypeError names the parameter, an
# OverflowError from the range check does not.
REFUSED = [
    pytest.param("echo_u16_list", "values", "abc", TypeError, "Can't extract `str` to `Vec`", id="list_from_str"),
    pytest.param("echo_u16_list", "values", 5, TypeError, "'int' object cannot be converted to 'Sequence'",
                 id="list_from_int"),
    pytest.param("echo_u16_list", "values", {1, 2}, TypeError, "'set' object cannot be converted to 'Sequence'",
                 id="list_from_set"),
    pytest.param("echo_u16_list", "values", [1, "x"], TypeError, "'str' object cannot be interpreted as an integer",
                 id="list_element_str"),
    pytest.param("echo_u16_list", "values", [1, 65536], OverflowError, OVERFLOW, id="list_element_65536"),
    pytest.param("echo_i16_list", "values", [-32769], OverflowError, OVERFLOW, id="list_element_below_i16"),
    pytest.param("echo_rows", "rows", [[1], "ab"], TypeError, "Can't extract `str` to `Vec`", id="row_str"),
    pytest.param("echo_rows", "rows", [[1], 2], TypeError, "'int' object cannot be converted to 'Sequence'",
                 id="row_int"),
    pytest.param("echo_u8", "value", 256, OverflowError, OVERFLOW, id="u8_256"),
    pytest.param("echo_u8", "value", -1, OverflowError, OVERFLOW, id="u8_negative"),
    pytest.param("echo_u8", "value", 1.0, TypeError, "'float' object cannot be interpreted as an integer",
                 id="u8_float"),
    pytest.param("echo_bool", "value", 1, TypeError, "'int' object cannot be converted to 'PyBool'", id="bool_int"),
    pytest.param("echo_bool", "value", None, TypeError, "'NoneType' object cannot be converted to 'PyBool'",
                 id="bool_none"),
    pytest.param("echo_str", "value", b"x", TypeError, "'bytes' object cannot be converted to 'PyString'",
                 id="str_bytes"),
    pytest.param("echo_cstr", "value", "/dev/ttyUSB0\0junk", ValueError, "embedded null character", id="cstr_nul"),
    pytest.param("echo_cstr", "value", "\0", ValueError, "embedded null character", id="cstr_only_nul"),
    pytest.param("echo_cstr", "value", b"x", TypeError, "'bytes' object cannot be converted to 'PyString'",
                 id="cstr_bytes"),
    pytest.param("echo_bytes", "value", bytearray(b"x"), TypeError,
                 "'bytearray' object cannot be converted to 'PyBytes'", id="bytes_bytearray"),
    pytest.param("echo_bytes", "value", memoryview(b"x"), TypeError,
                 "'memoryview' object cannot be converted to 'PyBytes'", id="bytes_memoryview"),
    pytest.param("echo_log_level", "level", 2, TypeError, "'int' object cannot be converted to 'LogLevel'",
                 id="class_from_int"),
]


@pytest.mark.parametrize("hook,param,arg,error,text", REFUSED)
def test_refused(hooks, hook, param, arg, error, text):
    with pytest.raises(error) as info:
        getattr(hooks, hook)(arg)
    assert type(info.value) is error
    if error is TypeError:
        assert str(info.value) == f"argument '{param}': {text}"
        cause = info.value.__cause__
        assert type(cause) is TypeError and str(cause) == text
    else:
        assert str(info.value) == text


@pytest.mark.parametrize("hook,arg", [
    pytest.param("echo_u8", 2**64, id="u8_beyond_i64"),
    pytest.param("echo_u64", -1, id="u64_negative"),
    pytest.param("echo_u64", 2**64, id="u64_beyond"),
])
def test_interpreter_overflow_beyond_the_native_range(hooks, hook, arg):
    with pytest.raises(OverflowError) as info:
        getattr(hooks, hook)(arg)
    assert str(info.value) != OVERFLOW


def test_numpy_bool_is_a_bool(hooks):
    numpy = pytest.importorskip("numpy")
    assert (hooks.echo_bool(numpy.bool_(True)), hooks.echo_bool(numpy.bool_(False))) == (True, False)
    with pytest.raises(TypeError, match="^argument 'value': 'int64' object cannot be converted to 'PyBool'$"):
        hooks.echo_bool(numpy.int64(1))


def test_str_that_is_not_utf8_raises_the_encoding_error(hooks):
    with pytest.raises(UnicodeEncodeError):
        hooks.echo_str("\udc80")


def test_optional_parameter(hooks):
    f = hooks.optional_arg
    assert f.__text_signature__ == "(value=None)"
    assert (f(), f(None), f(value="x")) == ("<none>", "<none>", "x")


@pytest.mark.parametrize("call,text", [
    pytest.param(lambda f: f(), "echo_u8() missing 1 required positional argument: 'value'", id="missing"),
    pytest.param(lambda f: f(1, 2), "echo_u8() takes 1 positional arguments but 2 were given", id="surplus"),
    pytest.param(lambda f: f(1, value=2), "echo_u8() got multiple values for argument 'value'", id="twice"),
    pytest.param(lambda f: f(v=1), "echo_u8() got an unexpected keyword argument 'v'", id="unknown_keyword"),
])
def test_binding_errors_name_the_function(hooks, call, text):
    with pytest.raises(TypeError) as info:
        call(hooks.echo_u8)
    assert str(info.value) == text


async def test_fatal_error_exceptions_belong_to_no_module(hooks):
    with pytest.raises(BaseException) as sync:
        hooks.panic_now("x")
    with pytest.raises(Exception) as in_operation:
        await hooks.panic_in_op("x")
    names = {type(sync.value).__name__, type(in_operation.value).__name__}
    assert len(names) == 2
    for module in (qz_device_sdk, qz_device_sdk.ble, qz_device_sdk.uvo, qz_device_sdk.armband, qz_device_sdk.vorak):
        assert not any(hasattr(module, name) for name in names)


# A standard exception that input can provoke is an ordinary exception, synchronously and inside an
# operation; only a broken invariant stays fatal.
@pytest.mark.parametrize("kind,error,text", [
    pytest.param("bad_alloc", MemoryError, "", id="bad_alloc"),
    pytest.param("length_error", MemoryError, "vector::reserve", id="length_error"),
    pytest.param("out_of_range", OverflowError, "index out of range", id="out_of_range"),
    pytest.param("overflow_error", OverflowError, "overflow", id="overflow_error"),
    pytest.param("invalid_argument", ValueError, "invalid argument", id="invalid_argument"),
])
async def test_standard_exceptions_become_ordinary_ones(hooks, kind, error, text):
    with pytest.raises(error) as sync:
        hooks.throw_std(kind)
    with pytest.raises(error) as in_operation:
        await hooks.throw_std_in_op(kind)
    for info in (sync, in_operation):
        assert type(info.value) is error and str(info.value) == text


async def test_other_standard_exceptions_stay_fatal(hooks):
    with pytest.raises(BaseException) as sync:
        hooks.throw_std("logic_error")
    assert not isinstance(sync.value, Exception) and str(sync.value) == "broken"
    with pytest.raises(Exception, match="^rust future panicked: broken$"):
        await hooks.throw_std_in_op("logic_error")
