// layout_codec.cpp - the create and statistics layouts.
#include "layout_codec.h"

#include <string>

#include "layout_bytes.h"
#include "rmcall.h"

namespace recfile::tools {
namespace {

// Sets only the values a new file needs. The record count, the reserved word and the unused pages
// are not touched, so the buffer must already be zero there, as BuildCreateLayout makes it.
void PutHeader(const Description& description, uint8_t* at) {
  PutLe16(at + offsetof(LayoutHeader, record_length),
          static_cast<int16_t>(description.record_length));
  PutLe16(at + offsetof(LayoutHeader, page_size), static_cast<int16_t>(description.page_size));
  PutLe16(at + offsetof(LayoutHeader, indices), static_cast<int16_t>(description.keys.size()));
  PutLe16(at + offsetof(LayoutHeader, file_flags), static_cast<int16_t>(description.file_flags));
}

void PutSegment(const SegmentDescription& segment, bool more_follow, uint8_t* at) {
  // The segmented bit is worked out from the segment's place in its key. ORing cannot clear a bit,
  // so segment.flags must come without it; GetSegment strips it for that reason.
  const auto flags = static_cast<uint16_t>(segment.flags | (more_follow ? RM_KEY_SEGMENTED : 0));
  PutLe16(at + offsetof(LayoutSegment, keypos), static_cast<int16_t>(segment.position));
  PutLe16(at + offsetof(LayoutSegment, keylength), static_cast<int16_t>(segment.length));
  PutLe16(at + offsetof(LayoutSegment, keyflags), static_cast<int16_t>(flags));
  at[offsetof(LayoutSegment, key_type)] = segment.type;
}

SegmentDescription GetSegment(const uint8_t* at, bool* more_follow) {
  const auto flags = static_cast<uint16_t>(GetLe16(at + offsetof(LayoutSegment, keyflags)));
  *more_follow = (flags & RM_KEY_SEGMENTED) != 0;
  SegmentDescription segment;
  segment.position = static_cast<uint16_t>(GetLe16(at + offsetof(LayoutSegment, keypos)));
  segment.length = static_cast<uint16_t>(GetLe16(at + offsetof(LayoutSegment, keylength)));
  segment.flags = static_cast<uint16_t>(flags & ~RM_KEY_SEGMENTED);
  segment.type = at[offsetof(LayoutSegment, key_type)];
  return segment;
}

// The casts through uint16_t undo the sign of the stored 16-bit values: a record length of 40000
// is stored as 0x9C40, reads as -25536 and becomes 40000 again. The number of keys is left to
// ParseStatistics.
void GetHeader(const uint8_t* at, FileStatistics* out) {
  out->layout.record_length =
      static_cast<uint16_t>(GetLe16(at + offsetof(LayoutHeader, record_length)));
  out->layout.page_size = static_cast<uint16_t>(GetLe16(at + offsetof(LayoutHeader, page_size)));
  out->layout.file_flags = static_cast<uint16_t>(GetLe16(at + offsetof(LayoutHeader, file_flags)));
  out->records = GetLe32(at + offsetof(LayoutHeader, records));
  out->unused_pages = GetLe16(at + offsetof(LayoutHeader, unused_pages));
}

}  // namespace

std::vector<uint8_t> BuildCreateLayout(const Description& description) {
  size_t segments = 0;
  for (const KeyDescription& key : description.keys) segments += key.segments.size();
  // Two keys with two and one segments take 16 + 3 * 16 = 64 bytes.
  std::vector<uint8_t> layout(sizeof(LayoutHeader) + sizeof(LayoutSegment) * segments, 0);
  PutHeader(description, layout.data());
  uint8_t* at = layout.data() + sizeof(LayoutHeader);
  for (const KeyDescription& key : description.keys) {
    for (size_t i = 0; i < key.segments.size(); ++i) {
      // Of two segments, the first has 1 < 2 and gets the bit, the second has 2 < 2 and does not.
      // A key needs at least one segment, because the header counts it either way.
      PutSegment(key.segments[i], i + 1 < key.segments.size(), at);
      at += sizeof(LayoutSegment);
    }
  }
  return layout;
}

Outcome ParseStatistics(const uint8_t* bytes, size_t length, FileStatistics* out) {
  if (length < sizeof(LayoutHeader)) {
    return Outcome::Error("statistics of " + std::to_string(length) + " bytes are too short");
  }
  // Everything is gathered in a local, so *out keeps its old value when a later check fails.
  FileStatistics stats;
  GetHeader(bytes, &stats);
  const int16_t indices = GetLe16(bytes + offsetof(LayoutHeader, indices));
  if (indices < 0) return Outcome::Error("statistics announce a negative number of keys");
  size_t offset = sizeof(LayoutHeader);
  for (int16_t key_number = 0; key_number < indices; ++key_number) {
    KeyDescription key;
    bool more_follow = true;
    int32_t distinct = 0;
    while (more_follow) {
      // Checked before each entry is read. With 40 bytes, the first entry ends at 32 and is read;
      // if it says more follow, the next would end at 48 and the call fails.
      if (offset + sizeof(LayoutSegment) > length) {
        return Outcome::Error("statistics end inside key " + std::to_string(key_number));
      }
      key.segments.push_back(GetSegment(bytes + offset, &more_follow));
      // Each segment overwrites the count, so the key keeps the one from its last segment: 5 then
      // 12 gives 12.
      distinct = GetLe32(bytes + offset + offsetof(LayoutSegment, distinct_values));
      offset += sizeof(LayoutSegment);
    }
    stats.layout.keys.push_back(std::move(key));
    stats.distinct_values.push_back(distinct);
  }
  *out = std::move(stats);
  return Outcome::Ok();
}

}  // namespace recfile::tools
