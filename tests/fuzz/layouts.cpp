#include "layouts.h"

#include "rmcall.h"

namespace recfile::fuzz {

namespace {

struct SegmentSpec {
  uint16_t position;  // 1-based
  uint16_t length;
  uint16_t flags;
  uint8_t type;
};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

Layout Build(uint16_t record_length, uint16_t keys, std::initializer_list<SegmentSpec> segments) {
  Layout layout;
  layout.record_length = record_length;
  layout.spec.assign(16 + 16 * segments.size(), 0);
  Put16(&layout.spec[0], record_length);
  Put16(&layout.spec[2], 4096);
  Put16(&layout.spec[4], keys);
  // Fuzzing is about the calls, not about the disk: commits are synced at
  // close only, so that an input runs in microseconds, not milliseconds.
  Put16(&layout.spec[10], RM_FILE_NOSYNC);
  uint8_t* p = &layout.spec[16];
  for (const SegmentSpec& s : segments) {
    Put16(p, s.position);
    Put16(p + 2, s.length);
    Put16(p + 4, s.flags);
    p[10] = s.type;
    p += 16;
  }
  return layout;
}

constexpr uint16_t kShared = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;

}  // namespace

Layout MakeLayout(int which) {
  switch (which) {
    case 0:
      return Build(64, 3,
                   {{1, 4, 0, RM_TYPE_INTEGER},
                    {5, 4, kShared, RM_TYPE_INTEGER},
                    {9, 16, kShared, RM_TYPE_ZSTRING}});
    case 1:
      return Build(128, 8,
                   {{49, 4, 0, RM_TYPE_AUTOINC},
                    {1, 8, kShared, RM_TYPE_STRING},
                    {9, 8, kShared | RM_KEY_DESCENDING, RM_TYPE_INTEGER},
                    {17, 8, kShared, RM_TYPE_FLOAT},
                    {25, 10, kShared, RM_TYPE_LSTRING},
                    {35, 12, kShared | RM_KEY_NOCASE, RM_TYPE_ZSTRING},
                    {47, 2, kShared, RM_TYPE_UNSIGNED},
                    {53, 4, kShared | RM_KEY_SEGMENTED, RM_TYPE_STRING},
                    {57, 2, kShared | RM_KEY_DESCENDING, RM_TYPE_INTEGER}});
    default:
      return Build(64, 4,
                   {{1, 16, kShared, RM_TYPE_ZSTRING},
                    {17, 2, kShared, RM_TYPE_INTEGER},
                    {19, 4, RM_KEY_MODIFIABLE, RM_TYPE_INTEGER},
                    {23, 8, kShared, RM_TYPE_FLOAT}});
  }
}

}  // namespace recfile::fuzz
