// record_format.h - how the record layer lays a record file out in tables.
//
//   root      "counters"    next position (u32), next sequence (u64), then
//                           the distinct value count of each key (u64), LE
//   meta      "format"      "recfile" NUL, then the format version (u16 LE)
//             "definition"  FileDefinition::Serialize()
//             "description" an application's description text (admin.h)
//   records   position (u32 BE) -> stored record: CRC-32C (u32), zero
//             (u32), version (u64), the record's sequence on each key (u64
//             each), then the record's bytes; all LE
//   key<N>    encoded key value (key_codec.h) + sequence (u64 BE) ->
//             position (u32 BE)
//
// Big-endian positions and sequences make byte order the numeric order, so
// duplicates of a key sort in the order they were inserted. The checksum
// covers the position and everything after itself, so a damaged or
// misplaced record is detected instead of returned.
//
// Format 1 kept "counters" in meta; since every change rewrites them, that
// cost each commit a page more than the storage's root does. Format 2 keeps
// them in the root. Files of both formats are read and written, each in
// its own layout.
#ifndef RECFILE_RECORDMANAGER_RECORD_FORMAT_H
#define RECFILE_RECORDMANAGER_RECORD_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_order.h"
#include "rmcall.h"
#include "store.h"

namespace recfile {

constexpr TableId kMetaTable = 0;
constexpr TableId kRecordsTable = 1;
inline TableId KeyTable(size_t key) { return static_cast<TableId>(2 + key); }

// The table names of a file with `keys` keys, in TableId order.
std::vector<std::string> TableNames(size_t keys);

extern const char kFormatKey[];
extern const char kDefinitionKey[];
extern const char kCountersKey[];
extern const char kDescriptionKey[];

// The format new files are created in, and the oldest still read.
constexpr uint16_t kFormatVersion = 2;
constexpr uint16_t kOldestFormatVersion = 1;

// The value of the "format" entry of new files.
std::string FormatMarker();

// Reads a "format" entry: false unless it is ours, of a version read here.
bool ParseFormatMarker(const std::string& marker, uint16_t* version);

// Where a file of format `version` keeps its "counters" entry.
inline TableId CountersTable(uint16_t version) { return version == 1 ? kMetaTable : kRootTable; }

constexpr size_t kPositionSize = 4;
constexpr size_t kSequenceSize = 8;
constexpr size_t kRecordHeaderFixed = 16;  // checksum, zero, version
constexpr size_t RecordHeaderSize(size_t keys) { return kRecordHeaderFixed + kSequenceSize * keys; }
// Positions are 4-byte signed values to callers, so they stop below 2^31.
constexpr uint32_t kMaxPosition = 0x7FFFFFFFu;

struct Counters {
  uint32_t next_position = 1;
  uint64_t next_sequence = 1;
  std::array<uint64_t, RM_MAX_KEYS> distinct{};
};

// Counter bytes for `keys` keys; Decode answers false on a wrong size.
size_t CountersSize(size_t keys);
void EncodeCounters(const Counters& c, size_t keys, uint8_t* out);
bool DecodeCounters(Bytes bytes, size_t keys, Counters* out);

// A stored record, checked and taken apart; points into the stored bytes.
struct StoredRecord {
  uint64_t version = 0;
  const uint8_t* sequences = nullptr;  // keys * 8 bytes, LE
  const uint8_t* record = nullptr;     // record_length bytes
  uint64_t sequence(size_t key) const { return GetLittle64(sequences + kSequenceSize * key); }
};

// Answers false when the size or the checksum is wrong.
bool ParseStoredRecord(Bytes stored, uint32_t position, size_t keys, size_t record_length,
                       StoredRecord* out);

// Writes the stored form into out (RecordHeaderSize(keys) + record_length
// bytes).
void BuildStoredRecord(uint32_t position, uint64_t version, const uint64_t* sequences, size_t keys,
                       const uint8_t* record, size_t record_length, uint8_t* out);

// Appends the big-endian sequence that ends an index entry.
void AppendSequence(uint64_t sequence, std::string* entry);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_RECORD_FORMAT_H
