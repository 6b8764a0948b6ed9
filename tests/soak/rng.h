// rng.h - the soak's random numbers: one seed and an iteration number give
// the same work every time, so that a finding can be run again alone.
#ifndef RECFILE_TESTS_SOAK_RNG_H
#define RECFILE_TESTS_SOAK_RNG_H

#include <cstdint>

namespace recfile::soak {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // Mixes the iteration and a purpose into the seed, so each part of one
  // iteration draws from a stream of its own.
  Rng(uint64_t seed, uint64_t iteration, uint64_t purpose)
      : state_(seed ^ (iteration * 0x9E3779B97F4A7C15ull) ^ (purpose << 48)) {
    Next();
  }

  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1; 0 when n is 0.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  int Between(int low, int high) { return low + static_cast<int>(Below(high - low + 1)); }

 private:
  uint64_t state_;
};

}  // namespace recfile::soak

#endif  // RECFILE_TESTS_SOAK_RNG_H
