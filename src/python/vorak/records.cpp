// The hand's records as read-only Python classes of the `vorak` module.
#include "python/registry.h"
#include "python/vorak/types.h"

namespace qz::py {

using namespace vorak;

// The member pointers given to record and the name entries after them pair up by position,
// slave_id then baudrate, each name with its docstring; description sits beside them as a
// read-only property.
ClassSpec PyClass<SerialPortCfg>::spec() {
  return ClassBuilder<SerialPortCfg>("SerialPortCfg")
      .record<&SerialPortCfg::slave_id, &SerialPortCfg::baudrate>(
          {{"slave_id",
            "Slave ID for the protocol\n"
            "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
            "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for "
            "control commands)"},
           {"baudrate", "Baud rate for the serial communication"}})
      .property<&SerialPortCfg::description>("description")
      .build();
}

// description is bound twice from the same member pointer, as the property "description" and as
// the method "desc", so Python reads the same text either way.
ClassSpec PyClass<DeviceInfo>::spec() {
  return ClassBuilder<DeviceInfo>("DeviceInfo")
      .record<&DeviceInfo::sku_type, &DeviceInfo::serial_number, &DeviceInfo::firmware_version>(
          {{"sku_type", "Hand SKU"}, {"serial_number", "Serial number"}, {"firmware_version", "Firmware version"}})
      .property<&DeviceInfo::description>("description")
      .method<&DeviceInfo::description>("desc")
      .build();
}

namespace {

// The states arrive as the hand's state bytes: everything above Stall is Turbo.
MotorStatusData make_motor_status(std::vector<std::uint8_t> positions, std::vector<std::int8_t> speeds,
                                  std::vector<std::int8_t> currents, std::vector<std::uint8_t> states) {
  // positions, speeds and currents are moved in unchanged; states starts empty and gets one
  // converted entry per input byte, in input order.
  MotorStatusData out{std::move(positions), std::move(speeds), std::move(currents), {}};
  // One allocation up front, since the converted list has exactly as many entries as there are
  // input bytes.
  out.states.reserve(states.size());
  for (std::uint8_t s : states) out.states.push_back(motor_state_from_u8(s));
  return out;
}

// The positions are copied out and wrapped as Bytes, so Python reads them as a bytes object rather
// than a list of ints.
Bytes motor_positions(const MotorStatusData& d) { return Bytes{d.positions}; }

}  // namespace

// Unlike the other records here, this class has a constructor: Python passes the four lists under
// the keyword names below, which follow make_motor_status's parameter order, and the state bytes
// are converted there. positions is read through motor_positions, while speeds, currents and
// states are plain fields.
ClassSpec PyClass<MotorStatusData>::spec() {
  return ClassBuilder<MotorStatusData>("MotorStatusData")
      .constructor<&make_motor_status>({"positions", "speeds", "currents", "states"})
      .property<&motor_positions>("positions", "Motor positions, 6 x uint8")
      .field<&MotorStatusData::speeds>("speeds", "Motor speed")
      .field<&MotorStatusData::currents>("currents", "Motor current")
      .field<&MotorStatusData::states>("states", "Motor PWM\nMotor state")
      .property<&MotorStatusData::is_idle>("is_idle")
      .property<&MotorStatusData::is_opened>("is_opened")
      .property<&MotorStatusData::is_closed>("is_closed")
      .property<&MotorStatusData::description>("description")
      .method<&MotorStatusData::description>("desc")
      .build();
}

// Thirteen member pointers and thirteen names, matched by position: a member added to one list
// must go into the other at the same place. None of the names carries a docstring.
ClassSpec PyClass<TouchSensorStatus>::spec() {
  using S = TouchSensorStatus;
  return ClassBuilder<S>("TouchSensorStatus")
      .record<&S::normal_force1, &S::normal_force2, &S::normal_force3, &S::tangential_force1, &S::tangential_force2,
              &S::tangential_force3, &S::tangential_direction1, &S::tangential_direction2, &S::tangential_direction3,
              &S::self_proximity1, &S::self_proximity2, &S::mutual_proximity, &S::status>(
          {{"normal_force1"},
           {"normal_force2"},
           {"normal_force3"},
           {"tangential_force1"},
           {"tangential_force2"},
           {"tangential_force3"},
           {"tangential_direction1"},
           {"tangential_direction2"},
           {"tangential_direction3"},
           {"self_proximity1"},
           {"self_proximity2"},
           {"mutual_proximity"},
           {"status"}})
      .property<&S::is_normal>("is_normal")
      .property<&S::is_abnormal>("is_abnormal")
      .property<&S::description>("description")
      .method<&S::description>("desc")
      .build();
}

// Five members, one per finger from thumb to pinky, each name matched by position and without a
// docstring.
ClassSpec PyClass<TouchRawData>::spec() {
  using R = TouchRawData;
  return ClassBuilder<R>("TouchRawData")
      .record<&R::thumb, &R::index, &R::middle, &R::ring, &R::pinky>(
          {{"thumb"}, {"index"}, {"middle"}, {"ring"}, {"pinky"}})
      .property<&R::description>("description")
      .method<&R::description>("desc")
      .build();
}

// Like ButtonPressEvent, ActionSequence and TurboConfig, this class gets the description property
// but no desc method.
ClassSpec PyClass<LedInfo>::spec() {
  return ClassBuilder<LedInfo>("LedInfo")
      .record<&LedInfo::color, &LedInfo::mode>({{"color"}, {"mode"}})
      .property<&LedInfo::description>("description")
      .build();
}

ClassSpec PyClass<ButtonPressEvent>::spec() {
  using B = ButtonPressEvent;
  return ClassBuilder<B>("ButtonPressEvent")
      .record<&B::timestamp, &B::button_id, &B::press_state>({{"timestamp"}, {"button_id"}, {"press_state"}})
      .property<&B::description>("description")
      .build();
}

// Names pair with the member pointers by position: index, duration, positions, speeds, strengths.
ClassSpec PyClass<ActionSequenceItem>::spec() {
  using I = ActionSequenceItem;
  return ClassBuilder<I>("ActionSequenceItem")
      .record<&I::index, &I::duration, &I::positions, &I::speeds, &I::strengths>(
          {{"index"}, {"duration"}, {"positions"}, {"speeds"}, {"strengths"}})
      .property<&I::description>("description")
      .method<&I::description>("desc")
      .build();
}

// `data` holds item values: the constructor copies each item, and every read wraps new copies.
ClassSpec PyClass<ActionSequence>::spec() {
  return ClassBuilder<ActionSequence>("ActionSequence")
      .record<&ActionSequence::action_id, &ActionSequence::data>({{"action_id"}, {"data"}})
      .property<&ActionSequence::description>("description")
      .build();
}

// interval and duration, in that order and without docstrings; description is the only other
// member exposed.
ClassSpec PyClass<TurboConfig>::spec() {
  return ClassBuilder<TurboConfig>("TurboConfig")
      .record<&TurboConfig::interval, &TurboConfig::duration>({{"interval"}, {"duration"}})
      .property<&TurboConfig::description>("description")
      .build();
}

namespace reg {

// One function per class, each adding to module m the class whose spec is built above, so each
// class can be registered on its own.
void add_serial_port_cfg(PyObject* m) { add_class<SerialPortCfg>(m); }
void add_device_info(PyObject* m) { add_class<DeviceInfo>(m); }
void add_motor_status_data(PyObject* m) { add_class<MotorStatusData>(m); }
void add_touch_sensor_status(PyObject* m) { add_class<TouchSensorStatus>(m); }
void add_touch_raw_data(PyObject* m) { add_class<TouchRawData>(m); }
void add_led_info(PyObject* m) { add_class<LedInfo>(m); }
void add_button_press_event(PyObject* m) { add_class<ButtonPressEvent>(m); }
void add_action_sequence_item(PyObject* m) { add_class<ActionSequenceItem>(m); }
void add_action_sequence(PyObject* m) { add_class<ActionSequence>(m); }
void add_turbo_config(PyObject* m) { add_class<TurboConfig>(m); }

}  // namespace reg
}  // namespace qz::py
