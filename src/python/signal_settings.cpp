// Signal-processing enumerations and filter settings of the root module: value sets and read-only
// values for Python code, with no constructor for the filters.
#include "data_handler/enums.h"
#include "python/binder/enum_class.h"
#include "python/registry.h"
#include "python/signal_settings.h"

namespace qz::py {

using namespace data_handler;

// The member pointers and the name list pair up by position, so both must stay the same length and
// in the same order; LowPassFilter and HighPassFilter expose the same six members.
ClassSpec PyClass<LowPassFilter>::spec() {
  using F = LowPassFilter;
  return ClassBuilder<F>("LowPassFilter")
      .fields<&F::a, &F::d1, &F::d2, &F::w0, &F::w1, &F::w2>({{"a"}, {"d1"}, {"d2"}, {"w0"}, {"w1"}, {"w2"}})
      .build();
}

ClassSpec PyClass<HighPassFilter>::spec() {
  using F = HighPassFilter;
  return ClassBuilder<F>("HighPassFilter")
      .fields<&F::a, &F::d1, &F::d2, &F::w0, &F::w1, &F::w2>({{"a"}, {"d1"}, {"d2"}, {"w0"}, {"w1"}, {"w2"}})
      .build();
}

// The band filters add d3, d4, w3 and w4, which gives ten paired fields.
ClassSpec PyClass<BandPassFilter>::spec() {
  using F = BandPassFilter;
  return ClassBuilder<F>("BandPassFilter")
      .fields<&F::a, &F::d1, &F::d2, &F::d3, &F::d4, &F::w0, &F::w1, &F::w2, &F::w3, &F::w4>(
          {{"a"}, {"d1"}, {"d2"}, {"d3"}, {"d4"}, {"w0"}, {"w1"}, {"w2"}, {"w3"}, {"w4"}})
      .build();
}

// BandStopFilter also exposes r and s, twelve fields in all; the test hook fills it with twelve
// distinct values, so a swapped name shows up as a wrong value.
ClassSpec PyClass<BandStopFilter>::spec() {
  using F = BandStopFilter;
  return ClassBuilder<F>("BandStopFilter")
      .fields<&F::a, &F::d1, &F::d2, &F::d3, &F::d4, &F::w0, &F::w1, &F::w2, &F::w3, &F::w4, &F::r, &F::s>(
          {{"a"}, {"d1"}, {"d2"}, {"d3"}, {"d4"}, {"w0"}, {"w1"}, {"w2"}, {"w3"}, {"w4"}, {"r"}, {"s"}})
      .build();
}

namespace reg {

// The enumerations take no field list here; like the filters, they are added in the order set by
// kRootRows.
void add_noise_types(PyObject* m) { add_class<NoiseTypes>(m); }
void add_downsampling_operations(PyObject* m) { add_class<DownsamplingOperations>(m); }
void add_low_pass_filter(PyObject* m) { add_class<LowPassFilter>(m); }
void add_high_pass_filter(PyObject* m) { add_class<HighPassFilter>(m); }
void add_band_pass_filter(PyObject* m) { add_class<BandPassFilter>(m); }
void add_band_stop_filter(PyObject* m) { add_class<BandStopFilter>(m); }

}  // namespace reg
}  // namespace qz::py
