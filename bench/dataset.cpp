// dataset.cpp - deterministic generation of records and operation lists.
#include "dataset.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace bench {
namespace {

// Turns a seed into records and operation lists. One generator serves each shuffle and draw in
// MakeDataset, so adding, dropping or moving a draw changes what is generated after it. Names and
// surnames are spelled from an index alone and use no randomness.
const char* const kSyllables[] = {"ba", "ke", "li", "mo", "nu", "ra",  "si",  "to",
                                  "va", "we", "xo", "yu", "za", "dre", "fin", "gor"};
constexpr int kSyllableCount = static_cast<int>(sizeof kSyllables / sizeof kSyllables[0]);

// Spells i in base kSyllableCount, least significant syllable first, so
// neighbouring indexes do not share a prefix and the key order is mixed.
std::string Spell(int i, const char* prefix) {
  std::string text = prefix;
  do {
    // Index 16 gives "ba" and then "ke", so NameOf(16) is "Nbake"; index 0 still gets one
    // syllable, "Nba".
    text += kSyllables[i % kSyllableCount];
    i /= kSyllableCount;
  } while (i > 0);
  // Works only for a prefix that starts with a lowercase letter.
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

int Draw(std::mt19937_64& rng, int bound) {
  return static_cast<int>(std::uniform_int_distribution<int>(0, bound - 1)(rng));
}

}  // namespace

std::string NameOf(int i) { return Spell(i, "n"); }
std::string SurnameOf(int i) { return Spell(i, "s"); }

Dataset MakeDataset(size_t n, size_t extra_count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Dataset d;
  std::vector<int32_t> numbers(n);
  std::iota(numbers.begin(), numbers.end(), 0);
  std::shuffle(numbers.begin(), numbers.end(), rng);

  // Every surname appears at least once when n allows, so each duplicate
  // run finds records.
  d.records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int surname = i < kDistinctSurnames ? static_cast<int>(i) : Draw(rng, kDistinctSurnames);
    d.records.push_back(MakeCustomer(numbers[i], NameOf(Draw(rng, kDistinctNames)).c_str(),
                                     SurnameOf(surname).c_str()));
  }
  // Spreads out the first kDistinctSurnames records, whose surnames were given in index order.
  std::shuffle(d.records.begin(), d.records.end(), rng);

  const int bound = static_cast<int>(n);
  d.lookups.reserve(n);
  for (size_t i = 0; i < n; ++i) d.lookups.push_back(Draw(rng, bound));

  std::vector<int32_t> shuffled(numbers);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // A prefix of a permutation holds no Number twice.
  for (size_t i = 0; i < n / 10; ++i) {
    // Indexes 5000 to 9999 lie outside the 0 to 4999 used for records, so the new name differs
    // from the old one.
    d.updates.push_back({shuffled[i], NameOf(kDistinctNames + Draw(rng, kDistinctNames))});
  }

  std::vector<int> surnames(static_cast<size_t>(std::min(bound, kDistinctSurnames)));
  std::iota(surnames.begin(), surnames.end(), 0);
  for (int i = 0; i < kDuplicateRuns; ++i) {
    // Reshuffles for each pass: with 300 surnames, at runs 0, 300, 600 and 900.
    if (i % static_cast<int>(surnames.size()) == 0)
      std::shuffle(surnames.begin(), surnames.end(), rng);
    d.runs.push_back(SurnameOf(surnames[static_cast<size_t>(i) % surnames.size()]));
  }

  for (size_t i = 0; i < extra_count; ++i) {
    d.extra.push_back(MakeCustomer(static_cast<int32_t>(n + i),
                                   NameOf(Draw(rng, kDistinctNames)).c_str(),
                                   SurnameOf(Draw(rng, kDistinctSurnames)).c_str()));
  }
  // With n at 0 there is no Number to draw and Draw's range would be empty.
  for (size_t i = 0; i < extra_count && n > 0; ++i) {
    d.extra_updates.push_back(
        {Draw(rng, bound), NameOf(kDistinctNames + Draw(rng, kDistinctNames))});
  }
  return d;
}

}  // namespace bench
