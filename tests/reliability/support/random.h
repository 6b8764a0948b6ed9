// random.h - a seeded source of 32-bit random numbers: every run of a test
// with the same seed makes the same choices.
#ifndef RECFILE_TESTS_RELIABILITY_RANDOM_H
#define RECFILE_TESTS_RELIABILITY_RANDOM_H

#include <cstdint>
#include <random>

namespace recfile::reliability {

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_RANDOM_H
