// runner.h - runs every system through every workload, repetition by
// repetition, alternating which system goes first.
#ifndef RECFILE_BENCH_RUNNER_H
#define RECFILE_BENCH_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "results.h"
#include "system.h"

namespace bench {

struct SystemEntry {
  std::string name;
  SystemFactory make;
};

struct RunConfig {
  std::vector<uint64_t> sizes;  // the unsynced tier's N
  int repetitions = 5;
  int large_repetitions = 5;           // repetitions where N >= 1e6
  std::vector<uint64_t> synced_sizes;  // N of the file the synced tiers preload
  int synced_repetitions = 5;
  uint64_t synced_ops = 10000;  // timed operations per synced workload
  std::vector<Durability> tiers;
  // The several-writers mode: for each N, N inserts into one fresh unsynced
  // file shared among K processes, for each K.
  std::vector<uint64_t> writer_sizes;
  std::vector<int> writer_counts = {1, 2, 4, 8};
  std::string work_dir;   // where timed files live: the disk being measured
  std::string stage_dir;  // where preloaded files are built (fast storage)
  uint64_t seed = 20261222;
  // Only these workloads (empty: all). The load of the unsynced tier runs
  // whatever is asked, since every later workload needs it.
  std::vector<std::string> workloads;
};

// The systems built into this program, in table order.
std::vector<SystemEntry> AvailableSystems();

// Runs the configured benchmark and collects its results; progress goes to
// standard error.
Results RunBenchmark(const RunConfig& config, const std::vector<SystemEntry>& systems);

}  // namespace bench

#endif  // RECFILE_BENCH_RUNNER_H
