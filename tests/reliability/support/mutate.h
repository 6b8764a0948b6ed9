// mutate.h - random damage to a file's bytes, as a disk, a stray write or a
// bad copy would do it: a few bytes, a block of noise or zeros, or a block
// copied over another.
#ifndef RECFILE_TESTS_RELIABILITY_MUTATE_H
#define RECFILE_TESTS_RELIABILITY_MUTATE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "random.h"

namespace recfile::reliability {

// The damage is done in blocks of this size, the disk's sector.
constexpr size_t kDamageBlock = 512;

struct Mutation {
  std::string bytes;      // the damaged file
  size_t first_byte = 0;  // where the damage starts
  std::string what;       // the damage, for a failure message
};

// `original` (at least one block long) with one random damage.
Mutation Mutate(const std::string& original, Random* random);

// The seed of a test's damages: the same in every run, unless
// RECFILE_MUTATION_SEED=<n> picks another set for a run by hand.
uint32_t MutationSeed();

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_MUTATE_H
