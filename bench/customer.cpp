// customer.cpp - record fingerprints.
#include "customer.h"

namespace bench {

// Folds the record's eight 64-bit words in turn into one hash, so a word's position matters too.
uint64_t Fingerprint(const Customer& c) {
  uint64_t words[sizeof(Customer) / 8];
  std::memcpy(words, &c, sizeof words);
  uint64_t h = 0x243f6a8885a308d3ULL;
  for (uint64_t w : words) {
    h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace bench
