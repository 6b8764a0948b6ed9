// dataset.h - the generated data and operation lists of one run size. The
// same seed gives the same records and the same operation order, so every
// system does exactly the same work.
#ifndef RECFILE_BENCH_DATASET_H
#define RECFILE_BENCH_DATASET_H

#include <cstdint>
#include <string>
#include <vector>

#include "customer.h"

namespace bench {

constexpr int kDistinctSurnames = 1000;
constexpr int kDistinctNames = 5000;
constexpr int kDuplicateRuns = 1000;

struct NameUpdate {
  int32_t number;
  std::string name;
};

struct Dataset {
  // Records in insertion order: Number is a random permutation of 0..N-1
  // (unique), Name one of kDistinctNames, SurName one of kDistinctSurnames.
  std::vector<Customer> records;
  // N lookups by Number, uniformly drawn with repetition.
  std::vector<int32_t> lookups;
  // N/10 updates of distinct Numbers, each to a different Name.
  std::vector<NameUpdate> updates;
  // kDuplicateRuns surnames to walk, in random order (each exists).
  std::vector<std::string> runs;
  // Records for timed synced inserts on a preloaded file: Numbers N and up,
  // so they never collide with the preloaded ones.
  std::vector<Customer> extra;
  // Updates for the synced runs: extra_count renames of preloaded Numbers,
  // drawn with repetition.
  std::vector<NameUpdate> extra_updates;
};

// Builds the dataset for n records, with extra_count records and updates
// for the synced runs.
Dataset MakeDataset(size_t n, size_t extra_count, uint64_t seed);

// The deterministic name and surname of index i (distinct for distinct i).
std::string NameOf(int i);
std::string SurnameOf(int i);

}  // namespace bench

#endif  // RECFILE_BENCH_DATASET_H
