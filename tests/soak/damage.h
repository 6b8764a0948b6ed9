// damage.h - damaged copies of a sound record file: the ways a disk, a
// copy or another program can spoil one.
#ifndef RECFILE_TESTS_SOAK_DAMAGE_H
#define RECFILE_TESTS_SOAK_DAMAGE_H

#include <string>

#include "rng.h"

namespace recfile::soak {

// Damages `bytes` (a whole file) in one to three ways drawn from `rng` and
// answers what was done, for the report of a finding.
std::string Damage(std::string* bytes, Rng* rng);

}  // namespace recfile::soak

#endif  // RECFILE_TESTS_SOAK_DAMAGE_H
