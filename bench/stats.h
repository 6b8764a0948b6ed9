// stats.h - summaries of repeated measurements.
#ifndef RECFILE_BENCH_STATS_H
#define RECFILE_BENCH_STATS_H

#include <vector>

namespace bench {

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  int count = 0;
};

// Median (the mean of the middle two for an even count), min and max;
// all 0 for no values.
Summary Summarize(std::vector<double> values);

// The value below which `fraction` of the values lie (nearest rank).
double Percentile(std::vector<double> values, double fraction);

}  // namespace bench

#endif  // RECFILE_BENCH_STATS_H
