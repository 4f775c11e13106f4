// The sensor kit's sample-rate codes and control-box ports. A row's value goes unchanged into the
// kit's configuration messages; the number in a rate row's name is the rate it selects.
#pragma once

#include <cstdint>

#include "utils/enum_def.h"

namespace qz::uvo {

#define QZ_ROWS_(X)                                                                            \
  X(SAMPLING_RATE_NONE, 0) X(SAMPLING_RATE_OFF, 1) X(SAMPLING_RATE_25, 2) X(SAMPLING_RATE_50, 3) \
  X(SAMPLING_RATE_100, 4) X(SAMPLING_RATE_200, 5)
QZ_DEFINE_ENUM(SamplingRate, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X)                                                                               \
  X(AFE_SR_INVALID, 0) X(AFE_SR_OFF, 1) X(AFE_SR_125, 2) X(AFE_SR_250, 3) X(AFE_SR_500, 4)         \
  X(AFE_SR_1000, 5) X(AFE_SR_2000, 6)
QZ_DEFINE_ENUM(AfeSampleRate, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) \
  X(IMU_SR_UNUSED, 0) X(IMU_SR_OFF, 1) X(IMU_SR_25, 2) X(IMU_SR_50, 3) X(IMU_SR_100, 4) X(IMU_SR_400, 5)
QZ_DEFINE_ENUM(UvoImuSampleRate, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) \
  X(MAG_SR_UNUSED, 0) X(MAG_SR_OFF, 1) X(MAG_SR_10, 2) X(MAG_SR_20, 3) X(MAG_SR_50, 4) X(MAG_SR_100, 5)
QZ_DEFINE_ENUM(MagSampleRate, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

#define QZ_ROWS_(X) \
  X(PORT_NONE, 0) X(PORT_A, 1) X(PORT_B, 2) X(PORT_C, 3) X(PORT_D, 4) X(PORT_E, 5) X(PORT_F, 6)
QZ_DEFINE_ENUM(CtrlBoxPort, std::uint8_t, QZ_ROWS_)
#undef QZ_ROWS_

}  // namespace qz::uvo
