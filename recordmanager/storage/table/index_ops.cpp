// index_ops.cpp - the five key searches, stepping, and value lookups on an
// index table.
#include "index_ops.h"

#include <cstring>

#include "rmcall.h"

namespace recfile {

namespace {

constexpr size_t kSequenceBytes = 8;

bool SameBytes(Bytes bytes, const std::string& s) {
  return bytes.size == s.size() && std::memcmp(bytes.data, s.data(), s.size()) == 0;
}

bool StartsWith(Bytes bytes, Bytes prefix) {
  return bytes.size >= prefix.size && std::memcmp(bytes.data, prefix.data, prefix.size) == 0;
}

// Whether `entry` holds exactly `value`: the value and then a sequence.
bool HoldsValue(Bytes entry, Bytes value) {
  return entry.size == value.size + kSequenceBytes && StartsWith(entry, value);
}

// Extends an encoded value past every entry of that value: no sequence is
// ever all ones.
void PastValue(std::string* probe) { probe->append(kSequenceBytes, '\xFF'); }

// The first entry >= `key`. LMDB refuses an empty key; every entry is at
// least as great as the empty one.
int16_t SeekAtLeast(StorageCursor* cursor, Bytes key) {
  return key.size == 0 ? cursor->First() : cursor->Seek(key);
}

// The last entry before the cursor's Seek target.
int16_t BeforeSeek(StorageCursor* cursor, int16_t seek_status) {
  if (seek_status == RM_OK) return cursor->Prev();
  if (seek_status == RM_KEY_NOT_FOUND) return cursor->Last();
  return seek_status;
}

}  // namespace

bool HasPrefix(Bytes bytes, const std::string& prefix) {
  return StartsWith(bytes, BytesOf(prefix));
}

int16_t ValueExists(StorageCursor* cursor, Bytes encoded, bool* exists) {
  const int16_t status = SeekAtLeast(cursor, encoded);
  if (status != RM_OK && status != RM_KEY_NOT_FOUND) return status;
  *exists = status == RM_OK && HoldsValue(cursor->key(), encoded);
  return RM_OK;
}

int16_t ValueExists(StorageCursor* cursor, const std::string& encoded, bool* exists) {
  return ValueExists(cursor, BytesOf(encoded), exists);
}

int16_t ValueBesideNew(StorageCursor* cursor, Bytes encoded, bool* exists) {
  *exists = false;
  int16_t status = cursor->Prev();
  if (status == RM_OK) {
    *exists = HoldsValue(cursor->key(), encoded);
    if (*exists) return RM_OK;
    status = cursor->Next();  // back on the entry put
  } else if (status == RM_KEY_NOT_FOUND) {
    status = cursor->First();  // the entry put is the first
  }
  if (status == RM_OK) status = cursor->Next();
  if (status == RM_KEY_NOT_FOUND) return RM_OK;
  if (status != RM_OK) return status;
  *exists = HoldsValue(cursor->key(), encoded);
  return RM_OK;
}

int16_t Locate(StorageCursor* cursor, Seek seek, std::string* probe) {
  int16_t status = RM_OK;
  switch (seek) {
    case Seek::kEqual:
      status = SeekAtLeast(cursor, BytesOf(*probe));
      if (status == RM_OK && !HoldsValue(cursor->key(), BytesOf(*probe))) status = RM_KEY_NOT_FOUND;
      // A damaged index answers a lookup wrongly as a miss, without an
      // error: the store checks the way a miss took.
      if (status == RM_KEY_NOT_FOUND && cursor->CheckMiss(BytesOf(*probe)) != RM_OK)
        status = RM_IO_ERROR;
      return status;
    case Seek::kAtLeast:
      return SeekAtLeast(cursor, BytesOf(*probe));
    case Seek::kGreater:
      PastValue(probe);
      return SeekAtLeast(cursor, BytesOf(*probe));
    case Seek::kLess:
      return BeforeSeek(cursor, SeekAtLeast(cursor, BytesOf(*probe)));
    case Seek::kAtMost:
      PastValue(probe);
      return BeforeSeek(cursor, SeekAtLeast(cursor, BytesOf(*probe)));
    case Seek::kFirst:
      return cursor->First();
    case Seek::kLast:
      return cursor->Last();
    case Seek::kAfter:
      // The place's entry may be gone (deleted, or moved by an update):
      // the first entry after it is then where Seek lands.
      status = SeekAtLeast(cursor, BytesOf(*probe));
      if (status == RM_OK && SameBytes(cursor->key(), *probe)) status = cursor->Next();
      return status;
    case Seek::kBefore:
      return BeforeSeek(cursor, SeekAtLeast(cursor, BytesOf(*probe)));
  }
  return RM_INVALID_OPERATION;
}

}  // namespace recfile
