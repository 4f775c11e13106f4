// The Python classes of the hand's enumerations, register maps and records. Include this wherever a
// hand value crosses into or out of Python, so that every user sees the same class descriptions.
#pragma once

#include "proto/vorak/records.h"
#include "python/binder/enum_class.h"

namespace qz::py {

// The register maps are information for Python code: rows only, no constructor, no int_value.
template <>
inline constexpr bool kEnumConstructible<vorak::RegisterAddressV1> = false;
template <>
inline constexpr bool kEnumConstructible<vorak::RegisterAddressV2> = false;

QZ_DECLARE_PY_CLASS(vorak::SerialPortCfg);
QZ_DECLARE_PY_CLASS(vorak::DeviceInfo);
QZ_DECLARE_PY_CLASS(vorak::MotorStatusData);
QZ_DECLARE_PY_CLASS(vorak::TouchSensorStatus);
QZ_DECLARE_PY_CLASS(vorak::TouchRawData);
QZ_DECLARE_PY_CLASS(vorak::LedInfo);
QZ_DECLARE_PY_CLASS(vorak::ButtonPressEvent);
QZ_DECLARE_PY_CLASS(vorak::ActionSequenceItem);
QZ_DECLARE_PY_CLASS(vorak::ActionSequence);
QZ_DECLARE_PY_CLASS(vorak::TurboConfig);

}  // namespace qz::py
