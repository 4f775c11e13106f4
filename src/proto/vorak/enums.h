// The hand's fixed value sets and the register maps of its two Modbus firmware generations.
#pragma once

#include <cstdint>

#include "utils/enum_def.h"

namespace qz::vorak {

// Serial rate as a code, not bits per second.
#define QZ_ROWS_(X) X(Baud115200, 0) X(Baud57600, 1) X(Baud19200, 2) X(Baud460800, 3)
// The row values are codes rather than rates, and they are not in rate order: Baud460800 is 3
// while Baud19200 is 2. A rate must therefore be converted through this enum and never from its
// number.
QZ_DEFINE_ENUM(Baudrate, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X)                                                                                \
  X(Baud100Kbps, 0) X(Baud125Kbps, 1) X(Baud200Kbps, 2) X(Baud250Kbps, 3) X(Baud400Kbps, 4)        \
  X(Baud500Kbps, 5) X(Baud800Kbps, 6) X(Baud1Mbps, 7) X(Baud2Mbps, 8) X(Baud4Mbps, 9) X(Baud5Mbps, 10)
QZ_DEFINE_ENUM(BaudrateCAN, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X)                                                                                 \
  X(None, 0) X(Unknown, 1) X(InvalidParams, 2) X(InvalidData, 3) X(ParseFailed, 4) X(AllocFailed, 5) \
  X(ReadFailed, 6) X(OperationFailed, 7) X(SystemIsBusy, 11)
QZ_DEFINE_ENUM(VorakError, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(RS485Protobuf, 0) X(V1Standard, 1) X(V1Touch, 2) X(V2Standard, 3)
QZ_DEFINE_ENUM(VorakFirmwareType, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(MediumRight, 1) X(MediumLeft, 2) X(SmallRight, 3) X(SmallLeft, 4)
QZ_DEFINE_ENUM(SkuType, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(Small, 1) X(Normal, 2) X(Full, 3)
QZ_DEFINE_ENUM(ForceLevel, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

// In six-element per-motor lists a finger sits at its value minus 1.
#define QZ_ROWS_(X) X(Thumb, 1) X(ThumbAux, 2) X(Index, 3) X(Middle, 4) X(Ring, 5) X(Pinky, 6)
QZ_DEFINE_ENUM(FingerId, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(Normalized, 0) X(Physical, 1)
QZ_DEFINE_ENUM(FingerUnitMode, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(Idle, 0) X(Running, 1) X(Stall, 2) X(Turbo, 3)
QZ_DEFINE_ENUM(MotorState, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) \
  X(None, 0) X(Shutdown, 1) X(Keep, 2) X(Blink, 3) X(OneShot, 4) X(Blink0_5Hz, 5) X(Blink2Hz, 6)
QZ_DEFINE_ENUM(LedMode, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

// A bit mask: bit 0 red, bit 1 green, bit 2 blue.
#define QZ_ROWS_(X) X(Unchanged, 0) X(R, 1) X(G, 2) X(RG, 3) X(B, 4) X(RB, 5) X(GB, 6) X(RGB, 7)
QZ_DEFINE_ENUM(LedColor, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(None, 0) X(Down, 1) X(Up, 2)
QZ_DEFINE_ENUM(PressState, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X)                                                                                 \
  X(DefaultGestureOpen, 1) X(DefaultGestureFist, 2) X(DefaultGesturePinchTwo, 3)                     \
  X(DefaultGesturePinchThree, 4) X(DefaultGesturePinchSide, 5) X(DefaultGesturePoint, 6)             \
  X(CustomGesture1, 10) X(CustomGesture2, 11) X(CustomGesture3, 12) X(CustomGesture4, 13)            \
  X(CustomGesture5, 14) X(CustomGesture6, 15)
QZ_DEFINE_ENUM(ActionSequenceId, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(SetStart, 1) X(SetFinish, 2) X(ReadStart, 3) X(ReadFinish, 4) X(Save, 5) X(Run, 6)
QZ_DEFINE_ENUM(ActionCmd, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(Idle, 0) X(Running, 1) X(Completed, 2) X(Error, 3)
QZ_DEFINE_ENUM(ActionStatus, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) X(Idle, 0) X(Starting, 1) X(Started, 2) X(Transfer, 3) X(Completed, 4) X(Aborted, 5)
QZ_DEFINE_ENUM(DfuState, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

// The state byte the hand reports: anything above Stall counts as Turbo. Never fails, unlike
// from_value<MotorState>, which the Python constructor uses.
constexpr MotorState motor_state_from_u8(std::uint8_t value) {
  // Values 0 to 2 map directly to Idle, Running and Stall. Any value of 3 or more becomes Turbo,
  // so 7 gives Turbo rather than an error.
  return static_cast<MotorState>(value < 3 ? value : 3);
}

// Register map of the V1 firmware (V1Standard, V1Touch); rows from 4000 on exist on V1Touch hands.
#define QZ_ROWS_(X)                                                                                \
  X(EnterOta, 900) X(SkuType, 901) X(SetFactoryKey, 910) X(SetSn, 920) X(StallDuration, 936)       \
  X(PwmSmall, 942) X(PwmNormal, 948) X(PwmFull, 954) X(StallCurrentSmall, 960)                     \
  X(StallCurrentNormal, 966) X(StallCurrentFull, 972) X(SlaveId, 1000) X(Baudrate, 1001)           \
  X(Force, 1002) X(SetReboot, 1009) X(Position, 1010) X(Speed, 1016) X(Led, 1022) X(Current, 1023) \
  X(Turbo, 1030) X(TurboInterval, 1031) X(TurboDuration, 1032) X(AutoCalibration, 1033)            \
  X(ManualCalibration, 1034) X(ActionCmd, 1098) X(ActionNum, 1099) X(ActionData, 1100)             \
  X(GetNowPosition, 2000) X(GetNowSpeed, 2006) X(GetNowCurrent, 2012) X(GetMotorState, 2018)       \
  X(GetVoltage, 2024) X(GetButtonStatus, 2025) X(GetFwVersion, 3000) X(GetSn, 3010)                \
  X(GetThumbNormalForce1, 4000) X(GetThumbTangentialForce1, 4001)                                  \
  X(GetThumbTangentialDirection1, 4002) X(GetThumbNormalForce2, 4003)                              \
  X(GetThumbTangentialForce2, 4004) X(GetThumbTangentialDirection2, 4005)                          \
  X(GetThumbSelfProximity1, 4006) X(GetThumbStatus, 4008)                                          \
  X(GetIndexNormalForce1, 4009) X(GetIndexTangentialForce1, 4010)                                  \
  X(GetIndexTangentialDirection1, 4011) X(GetIndexNormalForce2, 4012)                              \
  X(GetIndexTangentialForce2, 4013) X(GetIndexTangentialDirection2, 4014)                          \
  X(GetIndexNormalForce3, 4015) X(GetIndexTangentialForce3, 4016)                                  \
  X(GetIndexTangentialDirection3, 4017) X(GetIndexSelfProximity1, 4018)                            \
  X(GetIndexSelfProximity2, 4020) X(GetIndexMutualProximity, 4022) X(GetIndexStatus, 4024)         \
  X(GetMiddleNormalForce1, 4025) X(GetMiddleTangentialForce1, 4026)                                \
  X(GetMiddleTangentialDirection1, 4027) X(GetMiddleNormalForce2, 4028)                            \
  X(GetMiddleTangentialForce2, 4029) X(GetMiddleTangentialDirection2, 4030)                        \
  X(GetMiddleNormalForce3, 4031) X(GetMiddleTangentialForce3, 4032)                                \
  X(GetMiddleTangentialDirection3, 4033) X(GetMiddleSelfProximity1, 4034)                          \
  X(GetMiddleSelfProximity2, 4036) X(GetMiddleMutualProximity, 4038) X(GetMiddleStatus, 4040)      \
  X(GetRingNormalForce1, 4041) X(GetRingTangentialForce1, 4042)                                    \
  X(GetRingTangentialDirection1, 4043) X(GetRingNormalForce2, 4044)                                \
  X(GetRingTangentialForce2, 4045) X(GetRingTangentialDirection2, 4046)                            \
  X(GetRingNormalForce3, 4047) X(GetRingTangentialForce3, 4048)                                    \
  X(GetRingTangentialDirection3, 4049) X(GetRingSelfProximity1, 4050)                              \
  X(GetRingSelfProximity2, 4052) X(GetRingMutualProximity, 4054) X(GetRingStatus, 4056)            \
  X(GetPinkyNormalForce1, 4057) X(GetPinkyTangentialForce1, 4058)                                  \
  X(GetPinkyTangentialDirection1, 4059) X(GetPinkyNormalForce2, 4060)                              \
  X(GetPinkyTangentialForce2, 4061) X(GetPinkyTangentialDirection2, 4062)                          \
  X(GetPinkySelfProximity1, 4063) X(GetPinkyMutualProximity1, 4065) X(GetPinkyStatus, 4067)        \
  X(SetThumbReset, 4100) X(SetIndexReset, 4101) X(SetMiddleReset, 4102) X(SetRingReset, 4103)      \
  X(SetPinkyReset, 4104) X(SetThumbCalibration, 4105) X(SetIndexCalibration, 4106)                 \
  X(SetMiddleCalibration, 4107) X(SetRingCalibration, 4108) X(SetPinkyCalibration, 4109)           \
  X(SetTouchEnabledThumb, 4110) X(SetTouchEnabledIndex, 4111) X(SetTouchEnabledMiddle, 4112)       \
  X(SetTouchEnabledRing, 4113) X(SetTouchEnabledPinky, 4114) X(GetTouchFwVersion, 4200)            \
  X(GetTouchRawDataThumb, 4300) X(GetTouchRawDataIndex, 4322) X(GetTouchRawDataMiddle, 4344)       \
  X(GetTouchRawDataRing, 4366) X(GetTouchRawDataPinky, 4388)
// The addresses reach 4388, so the underlying type is std::uint16_t. A row starts a block that
// ends where the next row begins. Position at 1010 and Speed at 1016 leave six registers, which
// matches six-element per-motor lists, while each touch raw-data row spans 22. The V1 and V2 maps
// reuse names at different addresses, such as Led at 1022 against 1064. They also reuse addresses
// with different meanings, such as 1002 for Force against BaudrateCAN. A register must therefore
// come from the map of the hand's firmware type.
QZ_DEFINE_ENUM(RegisterAddressV1, std::uint16_t, QZ_ROWS_)
#undef QZ_ROWS_

// Register map of the V2 firmware (V2Standard).
#define QZ_ROWS_(X)                                                                                \
  X(EnterOta, 900) X(SkuType, 901) X(ResetGesture, 902) X(ResetSettings, 903)                      \
  X(SetFactoryKey, 910) X(SetSn, 920) X(ThumbFlexCurrent, 930) X(ThumbAuxCurrent, 931)             \
  X(IndexCurrent, 932) X(MiddleCurrent, 933) X(RingCurrent, 934) X(PinkyCurrent, 935)              \
  X(ThumbAuxLockCurrent, 936) X(UnitMode, 937) X(FingerMinPosition, 938)                           \
  X(FingerMaxPosition, 940) X(FingerMaxSpeed, 942) X(FingerMaxCurrent, 944)                        \
  X(FingerMinPositionRead, 946) X(FingerMaxPositionRead, 952) X(FingerMaxSpeedRead, 958)           \
  X(FingerMaxCurrentRead, 964) X(SlaveId, 1000) X(Baudrate, 1001) X(BaudrateCAN, 1002)             \
  X(SetReboot, 1009) X(PositionAndTime, 1010) X(PositionAndSpeed, 1022) X(Speed, 1034)             \
  X(Current, 1040) X(Pwm, 1046) X(PositionAndTimeSingle, 1052) X(PositionAndSpeedSingle, 1055)     \
  X(SpeedSingle, 1058) X(CurrentSingle, 1060) X(PwmSingle, 1062) X(Led, 1064) X(Turbo, 1065)       \
  X(TurboInterval, 1066) X(AutoCalibration, 1068) X(ManualCalibration, 1069)                       \
  X(PositionByPercent, 1070) X(ActionCmd, 1098) X(ActionNum, 1099) X(ActionData, 1100)             \
  X(GetNowPosition, 2000) X(GetNowSpeed, 2006) X(GetNowCurrent, 2012) X(GetMotorState, 2018)       \
  X(GetButtonStatus, 2025) X(GetFwVersion, 3000) X(GetSn, 3010)
QZ_DEFINE_ENUM(RegisterAddressV2, std::uint16_t, QZ_ROWS_)
#undef QZ_ROWS_

}  // namespace qz::vorak
