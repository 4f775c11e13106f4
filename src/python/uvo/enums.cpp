// The kit's sample-rate and port enumerations as Python classes of the `uvo` module.
#include "proto/uvo/enums.h"
#include "python/binder/enum_class.h"
#include "python/registry.h"

namespace qz::py::reg {

void add_sampling_rate(PyObject* m) { add_class<uvo::SamplingRate>(m); }
void add_afe_sample_rate(PyObject* m) { add_class<uvo::AfeSampleRate>(m); }
void add_uvo_imu_sample_rate(PyObject* m) { add_class<uvo::UvoImuSampleRate>(m); }
void add_mag_sample_rate(PyObject* m) { add_class<uvo::MagSampleRate>(m); }
void add_ctrl_box_port(PyObject* m) { add_class<uvo::CtrlBoxPort>(m); }

}  // namespace qz::py::reg
