// session_write.cpp - insert, update and delete.
//
// Each change is one write transaction, committed before the call returns.
// The change functions below may run twice (the storage reruns them after
// growing the file's map), so they only write to the transaction and to
// scratch space that the next run overwrites; the caller's buffers and the
// currency change only after the commit.
//
// Conflicts: every stored record carries a version, the sequence number of
// the write that made it. An update or delete compares it with the version
// this open read; a record another open changed or deleted since answers
// RM_CONFLICT and nothing is written.
#include <array>
#include <cstring>

#include "index_ops.h"
#include "key_codec.h"
#include "record_format.h"
#include "session.h"

namespace recfile {

namespace {

constexpr size_t kMaxStored = RecordHeaderSize(RM_MAX_KEYS) + RM_MAX_RECORD;

int16_t PutRecord(StorageTxn& txn, const FileDefinition& def, uint32_t position, uint64_t version,
                  const uint64_t* sequences, const uint8_t* record) {
  uint8_t key[kPositionSize];
  PutBig32(position, key);
  uint8_t stored[kMaxStored];
  const size_t keys = def.keys.size();
  BuildStoredRecord(position, version, sequences, keys, record, def.record_length, stored);
  return txn.Put(kRecordsTable, Bytes{key, sizeof key},
                 Bytes{stored, RecordHeaderSize(keys) + def.record_length});
}

int16_t PutEntry(StorageTxn& txn, size_t key, const std::string& entry, uint32_t position) {
  uint8_t value[kPositionSize];
  PutBig32(position, value);
  return txn.Put(KeyTable(key), BytesOf(entry), Bytes{value, sizeof value});
}

// Removes an entry; one that is missing means a damaged index.
int16_t DeleteEntry(StorageTxn& txn, size_t key, const std::string& entry) {
  const int16_t status = txn.Del(KeyTable(key), BytesOf(entry));
  return status == RM_KEY_NOT_FOUND ? RM_IO_ERROR : status;
}

int16_t CursorOn(StorageTxn& txn, size_t key, StorageCursor** cursor) {
  return txn.Cursor(KeyTable(key), cursor);
}

// Counts a value in: one more distinct value when none held it before.
int16_t CountIn(StorageTxn& txn, size_t key, const std::string& value, Counters* counters) {
  StorageCursor* cursor = nullptr;
  bool exists = false;
  int16_t status = CursorOn(txn, key, &cursor);
  if (status == RM_OK) status = ValueExists(cursor, value, &exists);
  if (status == RM_OK && !exists) ++counters->distinct[key];
  return status;
}

// Counts a value out, after its entry was removed.
int16_t CountOut(StorageTxn& txn, size_t key, const std::string& value, Counters* counters) {
  StorageCursor* cursor = nullptr;
  bool exists = false;
  int16_t status = CursorOn(txn, key, &cursor);
  if (status == RM_OK) status = ValueExists(cursor, value, &exists);
  if (status == RM_OK && !exists && counters->distinct[key] > 0) --counters->distinct[key];
  return status;
}

// Gives an autoincrement segment holding 0 the key's highest value plus one.
int16_t AssignAutoincrement(StorageTxn& txn, size_t key, const Segment& segment, uint8_t* record) {
  if (ReadSigned(record + segment.offset, segment.length) != 0) return RM_OK;
  StorageCursor* cursor = nullptr;
  int64_t highest = 0;
  int16_t status = CursorOn(txn, key, &cursor);
  if (status == RM_OK) status = HighestAutoincrement(cursor, segment, &highest);
  if (status != RM_OK) return status;
  const int64_t largest = segment.length >= 8 ? INT64_MAX
                                              : (int64_t{1} << (8 * segment.length - 1)) - 1;
  if (highest >= largest) return RM_AUTOINCREMENT_ERROR;
  WriteSigned(highest + 1, record + segment.offset, segment.length);
  return RM_OK;
}

// Reads the current record for a change and checks it is still the one
// this open read. Copies its sequences out: the stored bytes may move once
// the transaction writes.
int16_t ReadForChange(StorageTxn& txn, const FileDefinition& def, const Currency& currency,
                      uint64_t* sequences, uint8_t* record) {
  uint8_t key[kPositionSize];
  PutBig32(currency.position, key);
  Bytes bytes;
  const int16_t status = txn.Get(kRecordsTable, Bytes{key, sizeof key}, &bytes);
  if (status == RM_KEY_NOT_FOUND) return RM_CONFLICT;  // deleted by another open
  if (status != RM_OK) return status;
  StoredRecord stored;
  if (!ParseStoredRecord(bytes, currency.position, def.keys.size(), def.record_length, &stored)) {
    return RM_IO_ERROR;
  }
  if (stored.version != currency.version) return RM_CONFLICT;
  for (size_t k = 0; k < def.keys.size(); ++k) sequences[k] = stored.sequence(k);
  if (record != nullptr) std::memcpy(record, stored.record, def.record_length);
  return RM_OK;
}

}  // namespace

int16_t Session::Insert(uint8_t* data, const int16_t* length, uint8_t* key, int16_t key_number) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  if (data == nullptr || length == nullptr || key == nullptr) return RM_DATABUFFER_LENGTH;
  const FileDefinition& def = file_->definition();
  if (*length < def.record_length) return RM_DATABUFFER_LENGTH;
  if (!ValidKey(key_number)) return RM_INVALID_KEY_NUMBER;
  const size_t keys = def.keys.size();
  uint8_t record[RM_MAX_RECORD];
  uint32_t position = 0;
  uint64_t sequence = 0;
  const int16_t status = file_->storage().Write(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
    std::memcpy(record, data, def.record_length);
    Counters counters;
    int16_t s = LoadCounters(txn, &counters);
    for (size_t k = 0; s == RM_OK && k < keys; ++k) {
      const KeyDefinition& kd = def.keys[k];
      if (kd.autoincrement_segment >= 0) {
        s = AssignAutoincrement(txn, k, kd.segments[static_cast<size_t>(kd.autoincrement_segment)],
                                record);
      }
      if (s != RM_OK) break;
      new_keys_[k].clear();
      EncodeRecordKey(def, static_cast<int>(k), record, &new_keys_[k]);
      StorageCursor* cursor = nullptr;
      bool exists = false;
      s = CursorOn(txn, k, &cursor);
      if (s == RM_OK) s = ValueExists(cursor, new_keys_[k], &exists);
      if (s == RM_OK && exists && !kd.duplicates) s = RM_DUPLICATE_KEY;
      if (s == RM_OK && !exists) ++counters.distinct[k];
    }
    if (s != RM_OK) return s;
    if (counters.next_position > kMaxPosition) return RM_DISK_FULL;  // positions used up
    position = counters.next_position++;
    sequence = counters.next_sequence++;
    std::array<uint64_t, RM_MAX_KEYS> sequences;
    sequences.fill(sequence);
    for (size_t k = 0; s == RM_OK && k < keys; ++k) {
      AppendSequence(sequence, &new_keys_[k]);
      s = PutEntry(txn, k, new_keys_[k], position);
    }
    if (s == RM_OK) s = PutRecord(txn, def, position, sequence, sequences.data(), record);
    if (s == RM_OK) s = SaveCounters(txn, counters);
    return s;
  });
  if (status != RM_OK) return status;
  for (const KeyDefinition& kd : def.keys) {
    if (kd.autoincrement_segment < 0) continue;
    const Segment& s = kd.segments[static_cast<size_t>(kd.autoincrement_segment)];
    std::memcpy(data + s.offset, record + s.offset, s.length);
  }
  ExtractKey(def, key_number, record, key);
  MakeCurrent(key_number, position, sequence, BytesOf(new_keys_[static_cast<size_t>(key_number)]));
  return RM_OK;
}

int16_t Session::Update(const uint8_t* data, const int16_t* length, uint8_t* key) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  if (data == nullptr || length == nullptr) return RM_DATABUFFER_LENGTH;
  const FileDefinition& def = file_->definition();
  if (*length < def.record_length) return RM_DATABUFFER_LENGTH;
  if (!currency_.has_record) return RM_INVALID_POSITIONING;
  const size_t keys = def.keys.size();
  std::array<bool, RM_MAX_KEYS> changed{};
  uint64_t version = 0;
  const int16_t status = file_->storage().Write(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
    std::array<uint64_t, RM_MAX_KEYS> sequences{};
    uint8_t old_record[RM_MAX_RECORD];
    int16_t s = ReadForChange(txn, def, currency_, sequences.data(), old_record);
    if (s != RM_OK) return s;
    for (size_t k = 0; k < keys; ++k) {
      old_keys_[k].clear();
      new_keys_[k].clear();
      EncodeRecordKey(def, static_cast<int>(k), old_record, &old_keys_[k]);
      EncodeRecordKey(def, static_cast<int>(k), data, &new_keys_[k]);
      changed[k] = old_keys_[k] != new_keys_[k];
      if (changed[k] && !def.keys[k].modifiable) return RM_MODIFIABLE_KEY_ERROR;
    }
    for (size_t k = 0; k < keys; ++k) {
      if (!changed[k] || def.keys[k].duplicates) continue;
      StorageCursor* cursor = nullptr;
      bool exists = false;
      s = CursorOn(txn, k, &cursor);
      if (s == RM_OK) s = ValueExists(cursor, new_keys_[k], &exists);
      if (s != RM_OK) return s;
      if (exists) return RM_DUPLICATE_KEY;
    }
    Counters counters;
    s = LoadCounters(txn, &counters);
    if (s != RM_OK) return s;
    version = counters.next_sequence++;
    // A changed key moves to the end of its new run of duplicates: a new
    // sequence. Unchanged keys keep their entries and so their places.
    for (size_t k = 0; s == RM_OK && k < keys; ++k) {
      if (!changed[k]) continue;
      std::string& old_entry = old_keys_[k];
      const size_t value_size = old_entry.size();
      AppendSequence(sequences[k], &old_entry);
      s = DeleteEntry(txn, k, old_entry);
      old_entry.resize(value_size);
      if (s == RM_OK) s = CountOut(txn, k, old_entry, &counters);
      if (s == RM_OK) s = CountIn(txn, k, new_keys_[k], &counters);
      sequences[k] = version;
      AppendSequence(version, &new_keys_[k]);
      if (s == RM_OK) s = PutEntry(txn, k, new_keys_[k], currency_.position);
    }
    if (s == RM_OK) s = PutRecord(txn, def, currency_.position, version, sequences.data(), data);
    if (s == RM_OK) s = SaveCounters(txn, counters);
    return s;
  });
  if (status != RM_OK) return status;
  const size_t current_key = static_cast<size_t>(currency_.key_number);
  if (changed[current_key]) currency_.entry.assign(new_keys_[current_key]);
  currency_.version = version;
  if (key != nullptr) ExtractKey(def, currency_.key_number, data, key);
  return RM_OK;
}

int16_t Session::Delete() {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  if (!currency_.has_record) return RM_INVALID_POSITIONING;
  const FileDefinition& def = file_->definition();
  const size_t keys = def.keys.size();
  const int16_t status = file_->storage().Write(WriteKind::kFrees, [&](StorageTxn& txn) -> int16_t {
    std::array<uint64_t, RM_MAX_KEYS> sequences{};
    uint8_t record[RM_MAX_RECORD];
    int16_t s = ReadForChange(txn, def, currency_, sequences.data(), record);
    Counters counters;
    if (s == RM_OK) s = LoadCounters(txn, &counters);
    for (size_t k = 0; s == RM_OK && k < keys; ++k) {
      std::string& entry = old_keys_[k];
      entry.clear();
      EncodeRecordKey(def, static_cast<int>(k), record, &entry);
      const size_t value_size = entry.size();
      AppendSequence(sequences[k], &entry);
      s = DeleteEntry(txn, k, entry);
      entry.resize(value_size);
      if (s == RM_OK) s = CountOut(txn, k, entry, &counters);
    }
    uint8_t key[kPositionSize];
    PutBig32(currency_.position, key);
    if (s == RM_OK) s = txn.Del(kRecordsTable, Bytes{key, sizeof key});
    if (s == RM_OK) s = SaveCounters(txn, counters);
    return s;
  });
  if (status != RM_OK) return status;
  currency_.has_record = false;  // the place stays, for next and previous
  return RM_OK;
}

}  // namespace recfile
