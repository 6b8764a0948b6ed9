// index_ops.cpp - the five key searches, stepping, and value lookups on an
// index table.
#include "index_ops.h"

#include <cstring>

#include "key_codec.h"
#include "rmcall.h"

namespace recfile {

namespace {

constexpr size_t kSequenceBytes = 8;

bool SameBytes(Bytes bytes, const std::string& s) {
  return bytes.size == s.size() && std::memcmp(bytes.data, s.data(), s.size()) == 0;
}

// Extends an encoded value past every entry of that value: no sequence is
// ever all ones.
void PastValue(std::string* probe) { probe->append(kSequenceBytes, '\xFF'); }

// The last entry before the cursor's Seek target.
int16_t BeforeSeek(StorageCursor* cursor, int16_t seek_status) {
  if (seek_status == RM_OK) return cursor->Prev();
  if (seek_status == RM_KEY_NOT_FOUND) return cursor->Last();
  return seek_status;
}

}  // namespace

void EncodeRecordKey(const FileDefinition& def, int key, const uint8_t* record, std::string* out) {
  uint8_t raw[RM_MAX_KEYLEN];
  ExtractKey(def, key, record, raw);
  EncodeKey(def, key, raw, out);
}

bool HasPrefix(Bytes bytes, const std::string& prefix) {
  return bytes.size >= prefix.size() && std::memcmp(bytes.data, prefix.data(), prefix.size()) == 0;
}

int16_t ValueExists(StorageCursor* cursor, const std::string& encoded, bool* exists) {
  const int16_t status = cursor->Seek(BytesOf(encoded));
  if (status != RM_OK && status != RM_KEY_NOT_FOUND) return status;
  *exists = status == RM_OK && HasPrefix(cursor->key(), encoded);
  return RM_OK;
}

int16_t Locate(StorageCursor* cursor, int16_t op, std::string* probe, const std::string& place) {
  int16_t status = RM_OK;
  switch (op) {
    case RM_OP_GET_EQUAL:
      status = cursor->Seek(BytesOf(*probe));
      if (status == RM_OK && !HasPrefix(cursor->key(), *probe)) status = RM_KEY_NOT_FOUND;
      return status;
    case RM_OP_GET_GREATER_OR_EQUAL:
      return cursor->Seek(BytesOf(*probe));
    case RM_OP_GET_GREATER:
      PastValue(probe);
      return cursor->Seek(BytesOf(*probe));
    case RM_OP_GET_LESS:
      return BeforeSeek(cursor, cursor->Seek(BytesOf(*probe)));
    case RM_OP_GET_LESS_OR_EQUAL:
      PastValue(probe);
      return BeforeSeek(cursor, cursor->Seek(BytesOf(*probe)));
    case RM_OP_GET_FIRST:
      return cursor->First();
    case RM_OP_GET_LAST:
      return cursor->Last();
    case RM_OP_GET_NEXT:
      // The place's entry may be gone (deleted, or moved by an update):
      // the first entry after it is then where Seek lands.
      status = cursor->Seek(BytesOf(place));
      if (status == RM_OK && SameBytes(cursor->key(), place)) status = cursor->Next();
      return status;
    case RM_OP_GET_PREVIOUS:
      return BeforeSeek(cursor, cursor->Seek(BytesOf(place)));
    default:
      return RM_INVALID_OPERATION;
  }
}

int16_t HighestAutoincrement(StorageCursor* cursor, const Segment& segment, int64_t* highest) {
  const bool descending = (segment.flags & RM_KEY_DESCENDING) != 0;
  const int16_t status = descending ? cursor->First() : cursor->Last();
  if (status == RM_KEY_NOT_FOUND) {
    *highest = 0;
    return RM_OK;
  }
  if (status != RM_OK) return status;
  const Bytes entry = cursor->key();
  if (entry.size != segment.length + kSequenceBytes) return RM_IO_ERROR;
  // Undo the integer encoding: big-endian, sign bit flipped, inverted when
  // descending.
  uint8_t little[8];
  for (size_t i = 0; i < segment.length; ++i) {
    uint8_t b = entry.data[i];
    if (descending) b = static_cast<uint8_t>(~b);
    if (i == 0) b ^= 0x80;
    little[segment.length - 1 - i] = b;
  }
  *highest = ReadSigned(little, segment.length);
  return RM_OK;
}

}  // namespace recfile
