/*
 * Spoils the bytes of a record file held in memory, taking each choice from the caller's Rng, so
 * the same stream over the same bytes gives the same damage. Damage runs DamageOnce one to three
 * times on one string, each pass working on what the last one left. DamageOnce draws a page and a
 * width, then a way to spoil; where a number is to be planted, EdgeValue picks it and Store places
 * it. The string can come out shorter, longer or empty.
 */
#include "damage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace recfile::soak {
namespace {

// The storage's pages are the system's; the file header's fields are
// 8-byte words at the start of the first two pages.
constexpr size_t kPage = 4096;
constexpr size_t kHeaderBytes = 256;

// Rounds up, so a short last page counts: 4097 bytes are 2 pages, and only an empty file has 0.
size_t Pages(const std::string& b) { return (b.size() + kPage - 1) / kPage; }

// Values that sit at the edges of what a field may hold.
uint64_t EdgeValue(const std::string& b, Rng* rng) {
  const uint64_t pages = Pages(b);
  // The rng->Next() entry is evaluated whichever value is picked, so one call takes two draws from
  // the stream. pages - 1 needs a file that is not empty, which DamageOnce checks first.
  const uint64_t values[] = {0,
                             1,
                             2,
                             3,
                             pages - 1,
                             pages,
                             pages + 1,
                             pages * 2,
                             pages * 1000,
                             0x7FFF,
                             0xFFFF,
                             0x7FFFFFFF,
                             0xFFFFFFFF,
                             uint64_t{1} << 32,
                             uint64_t{1} << 40,
                             b.size(),
                             b.size() * 64,
                             ~uint64_t{0},
                             rng->Next()};
  return values[rng->Below(sizeof values / sizeof values[0])];
}

// Keeps only the low `width` bytes of `value`: 0x7FFFFFFF at width 2 lands as 0xFFFF. A write that
// would pass the end is dropped whole, so the string never grows here.
void Store(std::string* b, size_t at, uint64_t value, size_t width) {
  if (at + width > b->size()) return;
  memcpy(&(*b)[at], &value, width);  // little-endian, as the file is
}

// Page and width are drawn before the way is chosen, even for ways that use neither; adding or
// moving a draw changes what a given seed yields.
std::string DamageOnce(std::string* b, Rng* rng) {
  if (b->empty()) return "empty";
  const size_t pages = Pages(*b);
  const size_t page = rng->Below(static_cast<uint32_t>(pages));
  const size_t start = page * kPage, end = std::min(b->size(), start + kPage);
  const uint32_t width = 1u << rng->Below(4);  // 1, 2, 4 or 8 bytes
  switch (rng->Below(11)) {
    case 0:
      std::fill(b->begin() + static_cast<long>(start), b->begin() + static_cast<long>(end), '\0');
      return "zeroed page " + std::to_string(page);
    case 1:
      for (size_t i = start; i < end; ++i) (*b)[i] = static_cast<char>(rng->Next());
      return "noise over page " + std::to_string(page);
    case 2: {
      const size_t other = rng->Below(static_cast<uint32_t>(pages));
      const size_t o = other * kPage;
      // Both pages must be whole and distinct: swap_ranges may not overlap or run past the end, as
      // it would with a short last page.
      if (other == page || o + kPage > b->size() || end - start < kPage) return "no swap";
      std::swap_ranges(b->begin() + static_cast<long>(start),
                       b->begin() + static_cast<long>(start + kPage),
                       b->begin() + static_cast<long>(o));
      return "swapped pages " + std::to_string(page) + " and " + std::to_string(other);
    }
    case 3: {
      const size_t other = rng->Below(static_cast<uint32_t>(pages));
      const size_t o = other * kPage;
      if (o + kPage > b->size() || end - start < kPage) return "no copy";
      std::copy_n(b->begin() + static_cast<long>(o), kPage, b->begin() + static_cast<long>(start));
      return "page " + std::to_string(other) + " copied over page " + std::to_string(page);
    }
    case 4:
    case 5: {
      // A header field: a word of one of the first two pages.
      const size_t at =
          (rng->Below(2) * kPage) + rng->Below(static_cast<uint32_t>(kHeaderBytes) / width) * width;
      // The offset is a multiple of the width: page 1, width 4 and slot 3 give 4096 + 12 = 4108.
      Store(b, at, EdgeValue(*b, rng), width);
      return "header field at " + std::to_string(at) + " (" + std::to_string(width) + " bytes)";
    }
    case 6: {
      // A page's own header: its number, flags and the bounds of its free room.
      const size_t at = start + rng->Below(16 / width) * width;
      Store(b, at, EdgeValue(*b, rng), width);
      return "page header at " + std::to_string(at) + " (" + std::to_string(width) + " bytes)";
    }
    case 7: {
      const size_t at = rng->Below(static_cast<uint32_t>(b->size()));
      // Half the cuts fall on a page boundary: 10000 becomes 8192, and anything below 4096 becomes
      // 0, which leaves the next pass an empty string.
      const size_t cut = rng->OneIn(2) ? at : at / kPage * kPage;
      b->resize(cut);
      return "truncated to " + std::to_string(cut);
    }
    case 8: {
      const size_t more = rng->OneIn(2) ? kPage * rng->Between(1, 4) : rng->Between(1, 100);
      const bool noise = rng->OneIn(2);
      for (size_t i = 0; i < more; ++i) b->push_back(noise ? static_cast<char>(rng->Next()) : '\0');
      return "extended by " + std::to_string(more) + (noise ? " bytes of noise" : " zeros");
    }
    case 9: {
      const int flips = rng->Between(1, 16);
      for (int i = 0; i < flips; ++i)
        (*b)[rng->Below(static_cast<uint32_t>(b->size()))] ^= static_cast<char>(1 << rng->Below(8));
      return std::to_string(flips) + " bits flipped";
    }
    default: {
      const size_t at = start + rng->Below(static_cast<uint32_t>(end - start));
      // This offset is not aligned, so the word may straddle two pages: 8 bytes at 4093 reach
      // 4100.
      Store(b, at, EdgeValue(*b, rng), width);
      return "word at " + std::to_string(at) + " set (" + std::to_string(width) + " bytes)";
    }
  }
}

}  // namespace

std::string Damage(std::string* bytes, Rng* rng) {
  std::string what;
  const int times = rng->OneIn(3) ? rng->Between(2, 3) : 1;
  for (int i = 0; i < times; ++i) what += (i > 0 ? "; " : "") + DamageOnce(bytes, rng);
  return what;
}

}  // namespace recfile::soak
