/*
 * Turns a layout number into the bytes of a create layout. MakeLayout picks the record length, the
 * key count and the segments, and Build puts them behind a common header with 4096-byte pages. The
 * key count has to match the number of segment chains, not of segments.
 */
#include "layouts.h"

#include "layout_builder.h"
#include "rmcall.h"

namespace recfile::fuzz {

namespace {

Layout Build(uint16_t record_length, uint16_t keys,
             const std::vector<test::LayoutSegment>& segments) {
  test::LayoutHeader header;
  header.record_length = static_cast<int16_t>(record_length);
  header.page_size = 4096;
  header.indices = static_cast<int16_t>(keys);
  // Fuzzing is about the calls, not about the disk: commits are synced at
  // close only, so that an input runs in microseconds, not milliseconds.
  header.file_flags = RM_FILE_NOSYNC;
  Layout layout;
  layout.record_length = record_length;
  layout.bytes = test::BuildLayout(header, segments);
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
      // Nine segments but eight keys: the one at 53 carries RM_KEY_SEGMENTED and so forms a single
      // key with the one at 57.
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
      // Any number other than 0 and 1 lands here, negative ones included, so each argument yields
      // a layout.
      return Build(64, 4,
                   {{1, 16, kShared, RM_TYPE_ZSTRING},
                    {17, 2, kShared, RM_TYPE_INTEGER},
                    {19, 4, RM_KEY_MODIFIABLE, RM_TYPE_INTEGER},
                    {23, 8, kShared, RM_TYPE_FLOAT}});
  }
}

}  // namespace recfile::fuzz
