// layout_bytes.h - the byte layout shared by the create call (the new
// file's layout) and the statistics call: a 16-byte header followed by one
// 16-byte entry per key segment, key after key. Every value is
// little-endian; the structs only document and pin the offsets, the bytes
// are always read and written through the Le helpers below so the host's
// byte order never matters.
#ifndef RECFILE_TOOLS_LAYOUT_BYTES_H
#define RECFILE_TOOLS_LAYOUT_BYTES_H

#include <cstddef>
#include <cstdint>

#include "rmcall.h"

namespace recfile::tools {

#pragma pack(push, 1)
struct LayoutHeader {
  int16_t record_length;
  int16_t page_size;
  int16_t indices;  // number of keys
  int32_t records;
  int16_t file_flags;
  int16_t reserved;
  int16_t unused_pages;
};

struct LayoutSegment {
  int16_t keypos;  // 1-based
  int16_t keylength;
  int16_t keyflags;
  int32_t distinct_values;  // "nokeys"
  int8_t key_type;          // "extendet"
  int8_t null_value;
  int32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(LayoutHeader) == 16, "header is 16 bytes");
static_assert(offsetof(LayoutHeader, records) == 6, "Records at offset 6");
static_assert(offsetof(LayoutHeader, file_flags) == 10, "fileflags at offset 10");
static_assert(offsetof(LayoutHeader, unused_pages) == 14, "unused at offset 14");
static_assert(sizeof(LayoutSegment) == 16, "segment entry is 16 bytes");
static_assert(offsetof(LayoutSegment, distinct_values) == 6, "nokeys at offset 6");
static_assert(offsetof(LayoutSegment, key_type) == 10, "extendet at offset 10");
static_assert(offsetof(LayoutSegment, null_value) == 11, "nullvalue at offset 11");

// The largest layout: a header and the most segments a file can have.
constexpr size_t kLayoutMaxSize = sizeof(LayoutHeader) + sizeof(LayoutSegment) * RM_MAX_SEGMENTS;

inline void PutLe16(uint8_t* at, int16_t value) {
  const auto bits = static_cast<uint16_t>(value);
  at[0] = static_cast<uint8_t>(bits & 0xFF);
  at[1] = static_cast<uint8_t>(bits >> 8);
}

inline void PutLe32(uint8_t* at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((bits >> (8 * i)) & 0xFF);
}

inline int16_t GetLe16(const uint8_t* at) {
  return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

inline int32_t GetLe32(const uint8_t* at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(at[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_LAYOUT_BYTES_H
