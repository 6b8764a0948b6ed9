// results.cpp - collecting and cross-checking measurements.
#include "results.h"

#include <nlohmann/json.hpp>

namespace bench {

// Gathers a run's measurements into maps ordered by tier, workload, size and system, appending a
// figure per call, and turns them into JSON. The first tally added for a tier, workload, size and
// repetition becomes the reference that later systems are checked against, so the order of calls
// decides which system gets marked on a difference.
void Results::Add(const CellKey& key, int repetition, double ns_per_op, const Tally& tally,
                  bool ok) {
  Cell& cell = cells_[key];
  cell.ns_per_op.push_back(ns_per_op);
  if (!ok) {
    // Nothing sets this back to true, so one bad repetition marks the cell for good.
    cell.ok = false;
    Problem(key.system + " failed an operation in " + key.tier + " " + key.workload +
            " at N=" + std::to_string(key.n));
  }
  // The repetition is part of the key: repetition 2 is compared only with another system's
  // repetition 2, never with repetition 1.
  auto ref_key = std::make_tuple(key.tier, key.workload, key.n, repetition);
  auto found = references_.find(ref_key);
  if (found == references_.end()) {
    references_[ref_key] = {tally, key.system};
  } else if (found->second.tally != tally) {
    cell.ok = false;
    Problem(key.system + " read other records than " + found->second.system + " in " + key.tier +
            " " + key.workload + " at N=" + std::to_string(key.n) + ": count " +
            std::to_string(tally.count) + " against " + std::to_string(found->second.tally.count));
  }
}

// Creates the cell, with ok true, if Add has not yet done so.
void Results::AddP99(const CellKey& key, double p99_ns) { cells_[key].p99_ns.push_back(p99_ns); }

void Results::AddFootprint(const std::string& tier, uint64_t n, const std::string& system,
                           double bytes_per_record, double peak_bytes) {
  // The empty workload gives one entry per tier, size and system.
  Footprint& f = footprints_[CellKey{tier, "", n, system}];
  f.bytes_per_record.push_back(bytes_per_record);
  f.peak_bytes.push_back(peak_bytes);
}

std::string Results::ToJson() const {
  nlohmann::json cells = nlohmann::json::array();
  for (const auto& [key, cell] : cells_) {
    cells.push_back({{"tier", key.tier},
                     {"workload", key.workload},
                     {"n", key.n},
                     {"system", key.system},
                     {"ns_per_op", cell.ns_per_op},
                     {"p99_ns", cell.p99_ns},
                     {"ok", cell.ok}});
  }
  nlohmann::json footprints = nlohmann::json::array();
  for (const auto& [key, f] : footprints_) {
    footprints.push_back({{"tier", key.tier},
                          {"n", key.n},
                          {"system", key.system},
                          {"bytes_per_record", f.bytes_per_record},
                          {"peak_bytes", f.peak_bytes}});
  }
  // The reference tallies are left out; mismatches appear only as problem texts.
  nlohmann::json all = {{"cells", cells}, {"footprints", footprints}, {"problems", problems_}};
  return all.dump(1);
}

}  // namespace bench
