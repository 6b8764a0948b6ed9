// index_ops.h - searching a key's index table.
//
// An index entry is the key value's order-preserving encoding followed by
// an 8-byte big-endian sequence number. Encodings are self-delimiting, so
// the entries holding one value are exactly those that start with its
// encoding, and they sort among themselves by sequence: insertion order.
#ifndef RECFILE_STORAGE_TABLE_INDEX_OPS_H
#define RECFILE_STORAGE_TABLE_INDEX_OPS_H

#include <cstdint>
#include <string>

#include "engine.h"
#include "store.h"

namespace recfile {

bool HasPrefix(Bytes bytes, const std::string& prefix);

// Sets *exists to whether any entry holds the value `encoded`.
int16_t ValueExists(StorageCursor* cursor, const std::string& encoded, bool* exists);
int16_t ValueExists(StorageCursor* cursor, Bytes encoded, bool* exists);

// The cursor stands on an entry of the value `encoded` just put, whose
// sequence is above every other entry's: sets *exists to whether another
// entry holds the value. Such an entry sorts right before it, or right
// after it where damage left a greater sequence behind, so this steps to
// the neighbours instead of searching the table. The cursor ends on one
// of them or on the entry put.
int16_t ValueBesideNew(StorageCursor* cursor, Bytes encoded, bool* exists);

// Moves the cursor to the entry that `seek` selects. `probe` holds the
// searched value's encoding, or for Seek::kAfter and kBefore the place's
// whole entry (value and sequence); it may be extended in place. Answers
// RM_KEY_NOT_FOUND when no entry qualifies.
int16_t Locate(StorageCursor* cursor, Seek seek, std::string* probe);

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_INDEX_OPS_H
