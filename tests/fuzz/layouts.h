// layouts.h - record file layouts the fuzz targets create their files with,
// in the create call's byte layout.
#ifndef RECFILE_TESTS_FUZZ_LAYOUTS_H
#define RECFILE_TESTS_FUZZ_LAYOUTS_H

#include <cstdint>
#include <vector>

namespace recfile::fuzz {

struct Layout {
  std::vector<uint8_t> bytes;  // the create layout
  uint16_t record_length = 0;
};

// 0: three keys (unique integer, integer with duplicates, zstring).
// 1: every key type once, descending and case-insensitive segments, a key of
//    two segments, an autoincrement key.
// 2: the class library's four key value types: zstring, 16-bit, 32-bit
//    (unique) and double keys.
constexpr int kLayouts = 3;
Layout MakeLayout(int which);

}  // namespace recfile::fuzz

#endif  // RECFILE_TESTS_FUZZ_LAYOUTS_H
