// The hand's enumerations and register maps as Python classes of the `vorak` module.
#include "python/registry.h"
#include "python/vorak/types.h"

namespace qz::py::reg {

// Each adder puts one type on the module `m` as a class through add_class; a type that Python
// should see needs an adder of its own here.
void add_vorak_firmware_type(PyObject* m) { add_class<vorak::VorakFirmwareType>(m); }
void add_baudrate(PyObject* m) { add_class<vorak::Baudrate>(m); }
void add_baudrate_can(PyObject* m) { add_class<vorak::BaudrateCAN>(m); }
void add_vorak_error(PyObject* m) { add_class<vorak::VorakError>(m); }
void add_sku_type(PyObject* m) { add_class<vorak::SkuType>(m); }
void add_finger_id(PyObject* m) { add_class<vorak::FingerId>(m); }
void add_finger_unit_mode(PyObject* m) { add_class<vorak::FingerUnitMode>(m); }
void add_motor_state(PyObject* m) { add_class<vorak::MotorState>(m); }
void add_led_mode(PyObject* m) { add_class<vorak::LedMode>(m); }
void add_led_color(PyObject* m) { add_class<vorak::LedColor>(m); }
void add_force_level(PyObject* m) { add_class<vorak::ForceLevel>(m); }
void add_press_state(PyObject* m) { add_class<vorak::PressState>(m); }
void add_action_sequence_id(PyObject* m) { add_class<vorak::ActionSequenceId>(m); }
void add_action_cmd(PyObject* m) { add_class<vorak::ActionCmd>(m); }
void add_action_status(PyObject* m) { add_class<vorak::ActionStatus>(m); }
// DfuState is also the type of the second argument that dfu_state_cb receives from
// dfu_state_callback, after the slave id.
void add_dfu_state(PyObject* m) { add_class<vorak::DfuState>(m); }
// RegisterAddressV1 and RegisterAddressV2 are added side by side, so both maps stay reachable from
// Python, each under its own name.
void add_register_address_v1(PyObject* m) { add_class<vorak::RegisterAddressV1>(m); }
void add_register_address_v2(PyObject* m) { add_class<vorak::RegisterAddressV2>(m); }

}  // namespace qz::py::reg
