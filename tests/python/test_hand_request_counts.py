"""The most requests each hand method declares, against what it sends to the simulated hand of each
Modbus firmware type. A method declared to send one runs on the caller's event loop when the line is
idle, the path for a single exchange: a count set too low puts a longer operation there even where
the call still happens to work. The declared counts come from the binding table itself (a test hook)."""

import asyncio
import os

import pytest

from qz_device_sdk import vorak
from hand_fixtures import BAUD, firmware  # noqa: F401  (fixture)
from tests.sim import SimHand, V1Hand, V1TouchHand, V2Hand

F, L, A, M = vorak.FingerId, vorak.ForceLevel, vorak.ActionSequenceId, vorak.FingerUnitMode
MODELS = {"V1Touch": V1TouchHand, "V1Standard": V1Hand, "V2Standard": V2Hand}
SIX, ROW = [1, 2, 3, 4, 5, 6], list(range(20))

# Every method's arguments after slave_id, chosen for the path with the most requests (every touch
# sensor named one by one, a setting that makes the hand restart).
ARGUMENTS = {
    "get_device_info": (), "get_device_sn": (), "get_device_fw_version": (), "get_touch_sensor_enabled": (),
    "get_touch_sensor_fw_versions": (), "get_sku_type": (), "get_serialport_cfg": (),
    "get_serialport_baudrate": (), "get_force_level": (), "get_voltage": (), "get_auto_calibration_enabled": (),
    "get_turbo_mode_enabled": (), "get_turbo_config": (), "get_led_info": (), "get_button_event": (),
    "get_motor_state": (), "get_finger_positions": (), "get_finger_speeds": (), "get_finger_currents": (),
    "get_motor_status": (), "get_touch_sensor_raw_data": (), "get_touch_sensor_status": (),
    "get_action_sequence": (A.DefaultGestureFist,), "run_action_sequence": (A.CustomGesture1,),
    "transfer_action_sequence": (A.CustomGesture1, [ROW, ROW]), "reboot": (),
    "set_serialport_baudrate": (vorak.Baudrate.Baud57600,), "set_slave_id": (1,),
    "set_force_level": (L.Small,), "set_position_auto_calibration": (True,), "calibrate_position": (),
    "set_turbo_mode_enabled": (True,), "set_turbo_config": (vorak.TurboConfig(1000, 50),),
    "set_led_info": (vorak.LedInfo(vorak.LedColor.B, vorak.LedMode.Blink),),
    "set_finger_position": (F.Index, 500), "set_finger_position_with_millis": (F.Index, 500, 100),
    "set_finger_position_with_speed": (F.Index, 500, 100), "set_finger_positions": (SIX,),
    "set_finger_positions_and_durations": (SIX, SIX), "set_finger_positions_and_speeds": (SIX, SIX),
    "set_finger_unit_mode": (M.Normalized,), "get_finger_unit_mode": (), "set_thumb_aux_lock_current": (300,),
    "get_thumb_aux_lock_current": (), "set_finger_protect_current": (F.Index, 100),
    "get_finger_protect_current": (F.Index,), "get_finger_min_position": (F.Index,),
    "get_finger_max_position": (F.Index,), "get_finger_max_current": (F.Index,), "get_finger_max_speed": (F.Index,),
    "set_finger_min_position": (F.Index, 10), "set_finger_max_position": (F.Index, 1000),
    "set_finger_max_current": (F.Index, 7), "set_finger_max_speed": (F.Index, 100), "set_finger_speed": (F.Index, 5),
    "set_finger_current": (F.Index, 5), "set_finger_pwm": (F.Index, 5), "set_finger_speeds": (SIX,),
    "set_finger_currents": (SIX,), "set_finger_pwms": (SIX,), "touch_sensor_setup": (31,),
    "touch_sensor_reset": (63,), "touch_sensor_calibrate": (63,), "reset_default_gesture": (),
    "reset_default_settings": (), "factory_set_key": ("k" * 20,), "factory_set_device_sn": ("SN0123456789",),
    "factory_set_sku_type": (vorak.SkuType.MediumRight,), "factory_set_stall_durations": (SIX,),
    "factory_set_stall_currents": (L.Full, SIX), "factory_set_finger_pwms": (L.Full, SIX),
    "factory_get_stall_durations": (), "factory_get_stall_currents": (L.Full,), "factory_get_finger_pwms": (L.Full,),
    "start_dfu": ("/nonexistent/image.bin", 0, lambda *a: None, lambda *a: None),
}


# The methods whose data decides how many requests they send: no bound, always the line's worker.
DATA_DEPENDENT = {"get_action_sequence", "transfer_action_sequence", "start_dfu"}


@pytest.fixture(scope="module")
def declared(hooks):
    return hooks.declared_requests()


def test_every_method_is_declared_and_has_arguments(declared):
    methods = [n for n in vars(vorak.PyModbusClient) if not n.startswith("_")]
    assert list(declared) == methods
    assert set(ARGUMENTS) == set(methods)
    assert {name for name, limit in declared.items() if limit is None} == DATA_DEPENDENT
    assert all(limit is None or limit >= 1 for limit in declared.values())


def watch_ports(monkeypatch):
    """The ports the running loop is asked to watch for reading: a call on the caller's loop watches
    its port there, a call on the line's worker does not (the loop watches only the eventfd its
    completions come through)."""
    loop = asyncio.get_running_loop()
    watched = []

    def add_reader(fd, callback, *args):
        if os.isatty(fd):
            watched.append(fd)
        return type(loop).add_reader(loop, fd, callback, *args)

    monkeypatch.setattr(loop, "add_reader", add_reader)
    return watched


@pytest.mark.parametrize("name", list(ARGUMENTS))
@pytest.mark.parametrize("fw", list(MODELS))
async def test_no_method_sends_more_requests_than_it_declares(declared, firmware, monkeypatch, fw, name):
    firmware(getattr(vorak.VorakFirmwareType, fw))
    with SimHand(MODELS[fw]()) as sim:
        client = vorak.PyModbusClient(sim.port, BAUD, 1)
        watched = watch_ports(monkeypatch)
        try:
            await asyncio.wait_for(getattr(client, name)(1, *ARGUMENTS[name]), 10)
            failure = None
        except Exception as e:  # a firmware gate, or a file that is not there
            failure = e
        sent = len(sim.requests())
    # A failed exchange is retried, which would count its attempts: only a refusal before the
    # first request may fail here.
    assert failure is None or sent == 0, failure
    limit = declared[name]
    if limit is not None:
        assert sent <= limit, f"{name} sent {sent} requests on {fw}, declares at most {limit}"
    if sent:
        assert bool(watched) == (limit == 1), f"{name} (declares {limit}) ran on the caller's loop: {bool(watched)}"
