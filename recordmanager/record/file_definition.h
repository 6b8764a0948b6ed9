// file_definition.h - a record file's layout: record length, page size,
// flags and keys, as given at create time and as stored in the file.
//
// The create call and the statistics call both use the same byte layout
// (little-endian, packed):
//
//   offset  width  field
//        0      2  Recordlength
//        2      2  PageSize
//        4      2  Indices     number of keys
//        6      4  Records     (ignored at create)
//       10      2  fileflags
//       12      2  reserved
//       14      2  unused      free pages (ignored at create)
//       16   16*n  one segment per key segment, key by key:
//                    0  2  keypos     1-based position in the record
//                    2  2  keylength
//                    4  2  keyflags   RM_KEY_*
//                    6  4  nokeys     distinct values (ignored at create)
//                   10  1  extendet   key type RM_TYPE_*
//                   11  1  nullvalue
//                   12  4  reserved
#ifndef RECFILE_RECORDMANAGER_FILE_DEFINITION_H
#define RECFILE_RECORDMANAGER_FILE_DEFINITION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recfile {

constexpr size_t kLayoutHeaderSize = 16;
constexpr size_t kLayoutSegmentSize = 16;

// One segment of a key: a run of bytes of the record.
struct Segment {
  uint16_t offset = 0;  // 0-based offset in the record (keypos - 1)
  uint16_t length = 0;
  uint16_t flags = 0;   // RM_KEY_* as given, including RM_KEY_SEGMENTED
  uint8_t type = 0;     // RM_TYPE_*
  int8_t null_value = 0;
};

// One key (index): one or more segments compared in order.
struct KeyDefinition {
  std::vector<Segment> segments;
  bool duplicates = false;   // RM_KEY_DUPLICATES
  bool modifiable = false;   // RM_KEY_MODIFIABLE
  uint16_t total_length = 0; // sum of the segments' lengths, <= RM_MAX_KEYLEN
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
