// file_definition.h - a record file's layout: record length, page size,
// flags and keys, as given at create time and as stored in the file.
//
// The create call and the statistics call both use the byte layout that
// rmcall.h describes: a 16-byte header, then 16 bytes per key segment.
#ifndef RECFILE_RECORDMANAGER_FILE_DEFINITION_H
#define RECFILE_RECORDMANAGER_FILE_DEFINITION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recfile {

constexpr size_t kLayoutHeaderSize = 16;
constexpr size_t kLayoutSegmentSize = 16;

// Whether a segment (or a field) of key type `type` (RM_TYPE_*) may be
// `length` bytes long; false for an unknown type. The record and key
// limits are checked apart. The one rule for these lengths: files are
// created by it, and rm_type_allows_length (rmcall.h) gives it to users.
bool TypeAllowsLength(uint8_t type, int length);

// One segment of a key: a run of bytes of the record.
struct Segment {
  uint16_t offset = 0;  // 0-based offset in the record (keypos - 1)
  uint16_t length = 0;
  uint16_t flags = 0;  // RM_KEY_* as given, including RM_KEY_SEGMENTED
  uint8_t type = 0;    // RM_TYPE_*
  int8_t null_value = 0;
};

// One key (index): one or more segments compared in order.
struct KeyDefinition {
  std::vector<Segment> segments;
  bool duplicates = false;    // RM_KEY_DUPLICATES
  bool modifiable = false;    // RM_KEY_MODIFIABLE
  uint16_t total_length = 0;  // sum of the segments' lengths, <= RM_MAX_KEYLEN
  // Index of the autoincrement segment, or -1. An autoincrement key has
  // exactly one segment.
  int autoincrement_segment = -1;
};

struct FileDefinition {
  uint16_t record_length = 0;
  uint16_t page_size = 4096;  // 0 in a create layout means 4096
  uint16_t file_flags = 0;    // RM_FILE_*
  std::vector<KeyDefinition> keys;

  size_t segment_count() const;

  // Parses and validates a create layout of `length` bytes.
  // Answers RM_OK and fills *out, or the status naming the fault:
  // RM_DATABUFFER_LENGTH (length too short for the header or for the
  // segments it announces), RM_INVALID_RECORD_LENGTH, RM_PAGE_SIZE_ERROR,
  // RM_NUMBER_OF_KEYS, RM_INVALID_KEY_POSITION, RM_INVALID_KEY_LENGTH
  // (a segment length not allowed for its type, or a key over
  // RM_MAX_KEYLEN), RM_INCONSISTENT_KEY_FLAGS, RM_KEY_TYPE_ERROR (unknown
  // type or flag bits), RM_INVALID_OPERATION (unknown file flags).
  // Never reads past layout[length - 1].
  static int16_t FromLayout(const uint8_t* layout, size_t length, FileDefinition* out);

  // Writes the statistics layout: the header (with Records and unused as
  // given) and every segment (nokeys from distinct[key], one count per key),
  // exactly kLayoutHeaderSize + kLayoutSegmentSize * segment_count() bytes.
  void ToLayout(int32_t records, int16_t unused_pages, const std::vector<int32_t>& distinct,
                uint8_t* out) const;
  size_t layout_size() const { return kLayoutHeaderSize + kLayoutSegmentSize * segment_count(); }

  // A stable byte form for storing the definition inside a file, and its
  // reverse; Deserialize answers false for anything it did not write.
  std::string Serialize() const;
  static bool Deserialize(const std::string& bytes, FileDefinition* out);
};

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_FILE_DEFINITION_H
