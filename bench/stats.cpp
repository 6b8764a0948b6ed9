// stats.cpp - medians and percentiles.
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace bench {

Summary Summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  s.count = static_cast<int>(n);
  s.min = values.front();
  s.max = values.back();
  // Relies on the sort above: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  // Ranks count from 1: ten values at 0.99 give ceil(9.9) = 10, then index 9.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  // A fraction of 0 gives rank 0, which is unsigned and would wrap if decremented.
  if (rank > 0) --rank;
  if (rank >= values.size()) rank = values.size() - 1;
  // A full sort is not needed, as only the element at rank is read.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return values[rank];
}

}  // namespace bench
