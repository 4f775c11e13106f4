// Filter settings offered to Python code as read-only values; nothing in the library filters.
#pragma once

namespace qz::data_handler {

// Low and high pass share one layout.
struct LowPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};

struct HighPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};

struct BandPassFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
};

// The band-pass fields first, then r and s.
struct BandStopFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, r = 0, s = 0;
};

}  // namespace qz::data_handler
