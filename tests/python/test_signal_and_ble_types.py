"""Filter settings of the root module and the BLE records: read-only values that Python cannot build."""
import pytest

import qz_device_sdk

hooks = getattr(qz_device_sdk, "_testing", None)
needs_hooks = pytest.mark.skipif(hooks is None, reason="module built without test hooks")

FILTERS = [
    pytest.param("LowPassFilter", "a d1 d2 w0 w1 w2", id="low_pass"),
    pytest.param("HighPassFilter", "a d1 d2 w0 w1 w2", id="high_pass"),
    pytest.param("BandPassFilter", "a d1 d2 d3 d4 w0 w1 w2 w3 w4", id="band_pass"),
    pytest.param("BandStopFilter", "a d1 d2 d3 d4 w0 w1 w2 w3 w4 r s", id="band_stop"),
]


def own_members(cls):
    """The names a class defines itself, apart from the interpreter's own dunder entries."""
    return [n for n in vars(cls) if not (n.startswith("__") and n.endswith("__"))]


@pytest.mark.parametrize("name,fields", FILTERS)
def test_filter_class_has_only_its_read_only_properties(name, fields):
    cls = getattr(qz_device_sdk, name)
    assert sorted(own_members(cls)) == sorted(fields.split())
    for field in fields.split():
        assert vars(cls)[field].__doc__ == ""
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls(*range(len(fields.split())))


@needs_hooks
@pytest.mark.parametrize("name,fields", FILTERS)
def test_filter_properties_read_their_own_fields(name, fields):
    # The hook fills the fields with 0.5, 1.5, ... in declaration order.
    value = hooks.filter(name)
    assert type(value) is getattr(qz_device_sdk, name)
    assert [getattr(value, f) for f in fields.split()] == [i + 0.5 for i in range(len(fields.split()))]
    assert all(type(getattr(value, f)) is float for f in fields.split())
    with pytest.raises(AttributeError):
        value.a = 1.0


@needs_hooks
def test_low_and_high_pass_are_distinct_classes():
    with pytest.raises(TypeError):
        qz_device_sdk.HighPassFilter.a.__get__(hooks.filter("LowPassFilter"))


@needs_hooks
@pytest.mark.parametrize("make,expected", [
    pytest.param(lambda: hooks.scan_result("hci0/dev_AA_BB", "Uvo 1", -70, True, 255),
                 {"id": "hci0/dev_AA_BB", "name": "Uvo 1", "rssi": -70, "is_in_pairing_mode": True,
                  "battery_level": 255}, id="scan_result"),
    pytest.param(lambda: hooks.scan_result("", "", -32768, False, 0),
                 {"id": "", "name": "", "rssi": -32768, "is_in_pairing_mode": False, "battery_level": 0},
                 id="scan_result_limits"),
    pytest.param(lambda: hooks.ble_device_info("Maker", "Model \"X\" 'y'", "SN1", "HW2", "FW3"),
                 {"manufacturer": "Maker", "model": "Model \"X\" 'y'", "serial": "SN1", "hardware": "HW2",
                  "firmware": "FW3"}, id="device_info"),
])
def test_ble_record_properties(make, expected):
    record = make()
    cls = type(record)
    assert own_members(cls) == list(expected)  # declaration order
    assert {n: getattr(record, n) for n in expected} == expected
    assert all(type(getattr(record, n)) is type(value) for n, value in expected.items())
    for n in expected:
        assert vars(cls)[n].__doc__ == ""
        with pytest.raises(AttributeError):
            setattr(record, n, expected[n])
    assert cls.__doc__ is None and cls.__module__ == "builtins"
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()
    assert not any(hasattr(m, cls.__name__) for m in (qz_device_sdk, qz_device_sdk.ble, qz_device_sdk.uvo,
                                                        qz_device_sdk.vorak))
    assert make() is not record and type(make()) is cls
