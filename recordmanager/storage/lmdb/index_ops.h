// index_ops.h - searching and maintaining a key's index table.
//
// An index entry is the key value's order-preserving encoding followed by
// an 8-byte big-endian sequence number. Encodings are self-delimiting, so
// the entries holding one value are exactly those that start with its
// encoding, and they sort among themselves by sequence: insertion order.
#ifndef RECFILE_RECORDMANAGER_INDEX_OPS_H
#define RECFILE_RECORDMANAGER_INDEX_OPS_H

#include <cstdint>
#include <string>

#include "file_definition.h"
#include "storage.h"

namespace recfile {

// Appends the encoding of key `key`'s value in `record` to *out.
void EncodeRecordKey(const FileDefinition& def, int key, const uint8_t* record, std::string* out);

bool HasPrefix(Bytes bytes, const std::string& prefix);

// Sets *exists to whether any entry holds the value `encoded`.
int16_t ValueExists(StorageCursor* cursor, const std::string& encoded, bool* exists);

// Moves the cursor to the entry that get operation `op` (RM_OP_GET_*,
// 5 to 13) selects. `probe` holds the searched value's encoding for 5 and
// 8 to 11 (it may be extended in place); `place` the current place's entry
// for 6 and 7. Answers RM_KEY_NOT_FOUND when no entry qualifies.
int16_t Locate(StorageCursor* cursor, int16_t op, std::string* probe, const std::string& place);

// The highest value of an autoincrement key (0 when the index is empty),
// read from the index alone.
int16_t HighestAutoincrement(StorageCursor* cursor, const Segment& segment, int64_t* highest);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_INDEX_OPS_H
