// results.h - every measurement of a run, keyed by tier, workload, run size
// and system, with the cross-check of what each system read.
#ifndef RECFILE_BENCH_RESULTS_H
#define RECFILE_BENCH_RESULTS_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "customer.h"

namespace bench {

// The several-writers mode's results sit in a tier of their own: workload
// WritersWorkload(k) is k processes inserting into one unsynced file, its
// figure the wall time per insert over all of them.
inline constexpr const char* kWritersTier = "writers";
inline std::string WritersWorkload(int k) { return "writers-" + std::to_string(k); }

struct Cell {
  std::vector<double> ns_per_op;  // one per repetition
  std::vector<double> p99_ns;     // point lookups only
  bool ok = true;                 // every repetition succeeded and matched
};

// Per system and run size, after loading.
struct Footprint {
  std::vector<double> bytes_per_record;
  std::vector<double> peak_bytes;  // resident growth over the run's start
};

struct CellKey {
  std::string tier, workload;
  uint64_t n;
  std::string system;
  bool operator<(const CellKey& o) const {
    return std::tie(tier, workload, n, system) < std::tie(o.tier, o.workload, o.n, o.system);
  }
};

class Results {
 public:
  // Records one repetition's figure. The tally is compared with the first
  // tally recorded for the same tier, workload, size and repetition; a
  // difference marks the cell and is listed in problems().
  void Add(const CellKey& key, int repetition, double ns_per_op, const Tally& tally, bool ok);
  void AddP99(const CellKey& key, double p99_ns);
  void AddFootprint(const std::string& tier, uint64_t n, const std::string& system,
                    double bytes_per_record, double peak_bytes);
  void Problem(const std::string& text) { problems_.push_back(text); }

  const std::map<CellKey, Cell>& cells() const { return cells_; }
  const std::map<CellKey, Footprint>& footprints() const { return footprints_; }
  const std::vector<std::string>& problems() const { return problems_; }

  // Everything, for the record, as JSON.
  std::string ToJson() const;

 private:
  struct Reference {
    Tally tally;
    std::string system;
  };
  std::map<CellKey, Cell> cells_;
  std::map<CellKey, Footprint> footprints_;  // workload left empty
  std::map<std::tuple<std::string, std::string, uint64_t, int>, Reference> references_;
  std::vector<std::string> problems_;
};

}  // namespace bench

#endif  // RECFILE_BENCH_RESULTS_H
