// workloads.h - the timed workloads. Each runs one kind of operation on a
// system, one call per record, and answers what it took and what it read.
#ifndef RECFILE_BENCH_WORKLOADS_H
#define RECFILE_BENCH_WORKLOADS_H

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "system.h"

namespace bench {

struct Sample {
  uint64_t ops = 0;  // calls timed, the failing last step of a walk included
  double nanoseconds = 0;
  Tally tally;                    // what was read (or written), for the cross-check
  bool ok = true;                 // false when an operation failed that should not have
  std::vector<double> latencies;  // per call, only where asked for

  double ns_per_op() const { return ops == 0 ? 0 : nanoseconds / static_cast<double>(ops); }
};

// Inserts the records in order.
Sample InsertAll(System& s, const std::vector<Customer>& records);
// Looks each Number up; with `each_timed` every call is timed on its own
// (for percentiles) at the price of two clock reads per call.
Sample LookupAll(System& s, const std::vector<int32_t>& numbers, bool each_timed);
// Walks the whole file along SurName, first to end, checking the order.
Sample WalkAll(System& s, uint64_t expected_records);
// For each surname: the first of its run, then the next while it matches.
Sample DuplicateRuns(System& s, const std::vector<std::string>& surnames);
// Renames each record.
Sample UpdateAll(System& s, const std::vector<NameUpdate>& updates);
// Deletes up to `limit` records the way the class's DeleteAll does (all of
// them when limit is negative).
Sample DeleteRecords(System& s, int64_t limit);
// The customer demonstration's job, end to end; ops is 1 (one job).
Sample Demonstration(System& s);

}  // namespace bench

#endif  // RECFILE_BENCH_WORKLOADS_H
