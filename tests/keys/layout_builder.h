// layout_builder.h - builds create layouts for the tests, in the
// little-endian layout the create call takes.
#ifndef RECFILE_TESTS_KEYS_LAYOUT_BUILDER_H
#define RECFILE_TESTS_KEYS_LAYOUT_BUILDER_H

#include <cstdint>
#include <vector>

#include "file_definition.h"
#include "rmcall.h"

namespace recfile {
namespace test {

struct LayoutSegment {
  int16_t keypos;  // 1-based
  int16_t keylength;
  uint16_t keyflags;
  uint8_t type;
  int8_t nullvalue = 0;
};

struct LayoutHeader {
  int16_t record_length = 64;
  int16_t page_size = 0;
  int16_t indices = 1;
  uint16_t file_flags = 0;
};

inline void Put16(std::vector<uint8_t>* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The header and the segments, exactly 16 + 16 * segments bytes, with
// non-zero bytes in the fields that create ignores.
inline std::vector<uint8_t> BuildLayout(const LayoutHeader& h,
                                        const std::vector<LayoutSegment>& segs) {
  std::vector<uint8_t> b(kLayoutHeaderSize + kLayoutSegmentSize * segs.size(), 0);
  Put16(&b, 0, static_cast<uint16_t>(h.record_length));
  Put16(&b, 2, static_cast<uint16_t>(h.page_size));
  Put16(&b, 4, static_cast<uint16_t>(h.indices));
  Put16(&b, 6, 0x1234);  // Records
  Put16(&b, 10, h.file_flags);
  Put16(&b, 14, 0x0077);  // unused
  for (size_t i = 0; i < segs.size(); ++i) {
    const size_t at = kLayoutHeaderSize + kLayoutSegmentSize * i;
    Put16(&b, at, static_cast<uint16_t>(segs[i].keypos));
    Put16(&b, at + 2, static_cast<uint16_t>(segs[i].keylength));
    Put16(&b, at + 4, segs[i].keyflags);
    Put16(&b, at + 6, 0x0055);  // nokeys
    b[at + 10] = segs[i].type;
    b[at + 11] = static_cast<uint8_t>(segs[i].nullvalue);
  }
  return b;
}

// Indices counted from the segments' chains, for layouts meant to be valid.
inline std::vector<uint8_t> BuildLayout(int16_t record_length,
                                        const std::vector<LayoutSegment>& segs) {
  LayoutHeader h;
  h.record_length = record_length;
  h.indices = 0;
  for (const LayoutSegment& s : segs) {
    if ((s.keyflags & RM_KEY_SEGMENTED) == 0) ++h.indices;
  }
  return BuildLayout(h, segs);
}

}  // namespace test
}  // namespace recfile

#endif  // RECFILE_TESTS_KEYS_LAYOUT_BUILDER_H
