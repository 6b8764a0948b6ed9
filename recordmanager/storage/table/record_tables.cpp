// record_tables.cpp - finds and changes on the record and index tables.
//
// Conflicts: every stored record carries a version, the sequence number of
// the change that made it. Replace and Remove compare it with the version
// the caller read; a record another open changed or deleted since answers
// RM_CONFLICT and nothing is written.
//
// Changes only write to the transaction and to scratch space that the
// next run overwrites: the storage may run a change twice (after growing
// the file's map).
#include "record_tables.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "index_ops.h"
#include "rmcall.h"

namespace recfile {

namespace {

constexpr size_t kMaxStored = RecordHeaderSize(RM_MAX_KEYS) + RM_MAX_RECORD;
// Entries are encoded values plus the sequence; LMDB refuses keys longer
// than 511 bytes.
static_assert(kMaxEncodedValue + kSequenceSize <= 511, "an index entry fits an LMDB key");
constexpr size_t kEntryReserve = kMaxEncodedValue + kSequenceSize;

void AssignEntry(Bytes value, uint64_t sequence, std::string* entry) {
  entry->assign(reinterpret_cast<const char*>(value.data), value.size);
  AppendSequence(sequence, entry);
}

bool SameCounters(const Counters& a, const Counters& b) {
  return a.next_position == b.next_position && a.next_sequence == b.next_sequence &&
         a.distinct == b.distinct;
}

bool SameValue(Bytes a, Bytes b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

}  // namespace

RecordTables::RecordTables() {
  probe_.reserve(kEntryReserve);
  value_.reserve(kEntryReserve);
  for (std::string& e : entries_) e.reserve(kEntryReserve);
}

int16_t RecordTables::Deliver(Bytes stored_bytes, uint32_t position, size_t key, Found* out) {
  // Set before the check, so that a walk can step past a damaged record.
  out->position = position;
  StoredRecord stored;
  if (!ParseStoredRecord(stored_bytes, position, keys(), shape_->record_length, &stored)) {
    return RM_IO_ERROR;
  }
  value_.clear();
  shape_->encoder->Encode(key, stored.record, &value_);
  out->version = stored.version;
  out->sequence = stored.sequence(key);
  out->value = BytesOf(value_);
  out->record = stored.record;
  return RM_OK;
}

int16_t RecordTables::Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) {
  probe_.assign(reinterpret_cast<const char*>(value.data), value.size);
  if (seek == Seek::kAfter || seek == Seek::kBefore) AppendSequence(sequence, &probe_);
  StorageCursor* cursor = nullptr;
  int16_t status = txn_->Cursor(KeyTable(key), &cursor);
  if (status == RM_OK) status = Locate(cursor, seek, &probe_);
  if (status != RM_OK) return status;
  const Bytes entry = cursor->key();
  const Bytes named = cursor->value();
  if (named.size != kPositionSize || entry.size < kSequenceSize) return RM_IO_ERROR;
  const uint32_t position = GetBig32(named.data);
  uint8_t record_key[kPositionSize];
  PutBig32(position, record_key);
  Bytes stored_bytes;
  status = txn_->Get(kRecordsTable, Bytes{record_key, sizeof record_key}, &stored_bytes);
  // An entry whose record is missing or is not indexed there is damage.
  if (status == RM_KEY_NOT_FOUND) return RM_IO_ERROR;
  if (status != RM_OK) return status;
  StoredRecord stored;
  if (!ParseStoredRecord(stored_bytes, position, keys(), shape_->record_length, &stored)) {
    return RM_IO_ERROR;
  }
  const uint64_t entry_sequence = GetBig64(entry.data + entry.size - kSequenceSize);
  if (stored.sequence(key) != entry_sequence) return RM_IO_ERROR;
  out->position = position;
  out->version = stored.version;
  out->sequence = entry_sequence;
  out->value = Bytes{entry.data, entry.size - kSequenceSize};
  out->record = stored.record;
  return RM_OK;
}

int16_t RecordTables::Read(uint32_t position, size_t key, Found* out) {
  uint8_t record_key[kPositionSize];
  PutBig32(position, record_key);
  Bytes stored_bytes;
  const int16_t status =
      txn_->Get(kRecordsTable, Bytes{record_key, sizeof record_key}, &stored_bytes);
  if (status != RM_OK) return status;
  return Deliver(stored_bytes, position, key, out);
}

int16_t RecordTables::ReadNext(uint32_t position, size_t key, Found* out) {
  if (position >= kMaxPosition) return RM_KEY_NOT_FOUND;
  uint8_t record_key[kPositionSize];
  PutBig32(position + 1, record_key);
  StorageCursor* cursor = nullptr;
  int16_t status = txn_->Cursor(kRecordsTable, &cursor);
  if (status == RM_OK) status = cursor->Seek(Bytes{record_key, sizeof record_key});
  if (status != RM_OK) return status;
  const Bytes found_key = cursor->key();
  if (found_key.size != kPositionSize) return RM_IO_ERROR;
  return Deliver(cursor->value(), GetBig32(found_key.data), key, out);
}

int16_t RecordTables::Stats(FileStats* out) {
  Counters counters;
  int16_t status = txn_->Count(kRecordsTable, &out->records);
  if (status == RM_OK) status = LoadCounters(&counters);
  if (status == RM_OK) status = txn_->FreePages(&out->unused_pages);
  if (status == RM_KEY_NOT_FOUND) status = RM_IO_ERROR;
  if (status != RM_OK) return status;
  for (size_t k = 0; k < keys(); ++k) out->distinct[k] = counters.distinct[k];
  return RM_OK;
}

int16_t RecordTables::Description(std::string* text) {
  Bytes bytes;
  const int16_t status = txn_->Get(kMetaTable, BytesOf(kDescriptionKey), &bytes);
  if (status == RM_KEY_NOT_FOUND) {
    text->clear();
    return RM_OK;
  }
  if (status != RM_OK) return status;
  text->assign(reinterpret_cast<const char*>(bytes.data), bytes.size);  // copied out
  return RM_OK;
}

// What the transaction wrote last, else what the caller knows the file
// holds, else what the file holds.
int16_t RecordTables::LoadCounters(Counters* out) const {
  if (saved_any_ || known_ != nullptr) {
    *out = saved_any_ ? saved_ : *known_;
    return RM_OK;
  }
  Bytes stored;
  const int16_t status = txn_->Get(counters_table_, BytesOf(kCountersKey), &stored);
  if (status == RM_KEY_NOT_FOUND) return RM_IO_ERROR;  // every file has them
  if (status != RM_OK) return status;
  return DecodeCounters(stored, keys(), out) ? RM_OK : RM_IO_ERROR;
}

int16_t RecordTables::SaveCounters(const Counters& counters) {
  uint8_t bytes[64 + 8 * RM_MAX_KEYS];
  EncodeCounters(counters, keys(), bytes);
  const int16_t status =
      txn_->Put(counters_table_, BytesOf(kCountersKey), Bytes{bytes, CountersSize(keys())});
  if (status != RM_OK) return status;
  // As a read of the bytes just written would decode them.
  saved_ = counters;
  for (size_t k = keys(); k < saved_.distinct.size(); ++k) saved_.distinct[k] = 0;
  saved_any_ = true;
  return RM_OK;
}

int16_t RecordTables::PutRecord(uint32_t position, uint64_t version, const uint64_t* sequences,
                                const uint8_t* record) {
  uint8_t key[kPositionSize];
  PutBig32(position, key);
  uint8_t stored[kMaxStored];
  BuildStoredRecord(position, version, sequences, keys(), record, shape_->record_length, stored);
  return txn_->Put(kRecordsTable, Bytes{key, sizeof key},
                   Bytes{stored, RecordHeaderSize(keys()) + shape_->record_length});
}

// Through the table's cursor: every change looks its value up on the same
// cursor first, which then stands beside the entry's place.
int16_t RecordTables::PutEntry(size_t key, const std::string& entry, uint32_t position,
                               StorageCursor** cursor_out) {
  uint8_t value[kPositionSize];
  PutBig32(position, value);
  StorageCursor* cursor = nullptr;
  const int16_t status = txn_->Cursor(KeyTable(key), &cursor);
  if (status != RM_OK) return status;
  if (cursor_out != nullptr) *cursor_out = cursor;
  return cursor->Put(BytesOf(entry), Bytes{value, sizeof value});
}

int16_t RecordTables::DeleteEntry(size_t key, const std::string& entry) {
  const int16_t status = txn_->Del(KeyTable(key), BytesOf(entry));
  return status == RM_KEY_NOT_FOUND ? RM_IO_ERROR : status;
}

int16_t RecordTables::CountOut(size_t key, Bytes value, Counters* counters) {
  StorageCursor* cursor = nullptr;
  bool exists = false;
  int16_t status = txn_->Cursor(KeyTable(key), &cursor);
  if (status == RM_OK) status = ValueExists(cursor, value, &exists);
  if (status == RM_OK && !exists && counters->distinct[key] > 0) --counters->distinct[key];
  return status;
}

int16_t RecordTables::ReadForChange(uint32_t position, uint64_t version, uint64_t* sequences,
                                    uint8_t* record) const {
  uint8_t key[kPositionSize];
  PutBig32(position, key);
  Bytes bytes;
  const int16_t status = txn_->Get(kRecordsTable, Bytes{key, sizeof key}, &bytes);
  if (status == RM_KEY_NOT_FOUND) return RM_CONFLICT;  // deleted by another open
  if (status != RM_OK) return status;
  StoredRecord stored;
  if (!ParseStoredRecord(bytes, position, keys(), shape_->record_length, &stored)) {
    return RM_IO_ERROR;
  }
  if (stored.version != version) return RM_CONFLICT;
  for (size_t k = 0; k < keys(); ++k) sequences[k] = stored.sequence(k);
  std::memcpy(record, stored.record, shape_->record_length);
  return RM_OK;
}

int16_t RecordTables::Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                             uint64_t* version) {
  return InsertAt(record, values, nullptr, 0, position, version);
}

int16_t RecordTables::InsertCopied(const uint8_t* record, const Bytes* values,
                                   const uint64_t* sequences, uint32_t place, uint32_t* position,
                                   uint64_t* version) {
  if (place == 0 || place > kMaxPosition) return RM_IO_ERROR;
  return InsertAt(record, values, sequences, place, position, version);
}

int16_t RecordTables::PositionTaken(uint32_t position, bool* taken) const {
  uint8_t key[kPositionSize];
  PutBig32(position, key);
  Bytes held;
  const int16_t found = txn_->Get(kRecordsTable, Bytes{key, sizeof key}, &held);
  *taken = found == RM_OK;
  return found == RM_KEY_NOT_FOUND ? RM_OK : found;
}

int16_t RecordTables::PutCounted(size_t key, const std::string& entry, Bytes value,
                                 uint32_t position, Counters* counters) {
  StorageCursor* cursor = nullptr;
  bool exists = false;
  int16_t status = PutEntry(key, entry, position, &cursor);
  if (status == RM_OK) status = ValueBesideNew(cursor, value, &exists);
  if (status == RM_OK && !exists) ++counters->distinct[key];
  return status;
}

// A unique key's value is looked up before anything is written, so that a
// duplicate leaves the transaction untouched (a transaction across calls
// would otherwise have to rebuild itself). Every other key's value is
// counted after its entry is put, from the entry's neighbours: a new
// record's sequence is above every entry's. A copied record's sequences
// are not, and it looks every value up first.
int16_t RecordTables::InsertAt(const uint8_t* record, const Bytes* values, const uint64_t* given,
                               uint32_t place, uint32_t* position, uint64_t* version) {
  const bool count_after = given == nullptr;
  Counters counters;
  int16_t s = LoadCounters(&counters);
  for (size_t k = 0; s == RM_OK && k < keys(); ++k) {
    if (count_after && !shape_->key[k].unique) continue;
    StorageCursor* cursor = nullptr;
    bool exists = false;
    s = txn_->Cursor(KeyTable(k), &cursor);
    if (s == RM_OK) s = ValueExists(cursor, values[k], &exists);
    if (s == RM_OK && exists && shape_->key[k].unique) s = RM_DUPLICATE_KEY;
    if (s == RM_OK && !exists) ++counters.distinct[k];
  }
  if (s != RM_OK) return s;
  if (counters.next_position > kMaxPosition) return RM_DISK_FULL;  // positions used up
  // Sequences given stay below every version handed out from here on.
  for (size_t k = 0; given != nullptr && k < keys(); ++k) {
    if (given[k] == UINT64_MAX) return RM_IO_ERROR;
    counters.next_sequence = std::max(counters.next_sequence, given[k] + 1);
  }
  // A place given keeps the record where the file copied had it; the
  // positions handed out from here on come after it.
  bool taken = false;
  if (place != 0) s = PositionTaken(place, &taken);
  if (s != RM_OK) return s;
  if (taken) return RM_IO_ERROR;  // two records of the source in one place
  const uint32_t placed = place != 0 ? place : counters.next_position;
  counters.next_position = std::max(counters.next_position, placed + 1);
  const uint64_t sequence = counters.next_sequence++;
  std::array<uint64_t, RM_MAX_KEYS> sequences;
  sequences.fill(sequence);
  for (size_t k = 0; s == RM_OK && k < keys(); ++k) {
    if (given != nullptr) sequences[k] = given[k];
    AssignEntry(values[k], sequences[k], &entries_[k]);
    // An entry already there would be overwritten and its record lost
    // from the key: two records of a source claiming one place.
    if (count_after && !shape_->key[k].unique) {
      s = PutCounted(k, entries_[k], values[k], placed, &counters);
      continue;
    }
    Bytes held;
    const int16_t found =
        given == nullptr ? RM_KEY_NOT_FOUND : txn_->Get(KeyTable(k), BytesOf(entries_[k]), &held);
    s = found == RM_KEY_NOT_FOUND ? PutEntry(k, entries_[k], placed)
                                  : (found == RM_OK ? RM_IO_ERROR : found);
  }
  if (s == RM_OK) s = PutRecord(placed, sequence, sequences.data(), record);
  if (s == RM_OK) s = SaveCounters(counters);
  if (s != RM_OK) return s;
  *position = placed;
  *version = sequence;
  return RM_OK;
}

int16_t RecordTables::Replace(uint32_t position, uint64_t version, const uint8_t* record,
                              const Bytes* values, uint64_t* new_version, uint32_t* changed_keys) {
  std::array<uint64_t, RM_MAX_KEYS> sequences{};
  uint8_t old_record[RM_MAX_RECORD];
  int16_t s = ReadForChange(position, version, sequences.data(), old_record);
  if (s != RM_OK) return s;
  uint32_t changed = 0;
  for (size_t k = 0; k < keys(); ++k) {
    std::string& old_entry = entries_[k];
    old_entry.clear();
    shape_->encoder->Encode(k, old_record, &old_entry);
    if (SameValue(BytesOf(old_entry), values[k])) continue;
    if (!shape_->key[k].modifiable) return RM_MODIFIABLE_KEY_ERROR;
    changed |= uint32_t{1} << k;
  }
  for (size_t k = 0; k < keys(); ++k) {
    if ((changed & (uint32_t{1} << k)) == 0 || !shape_->key[k].unique) continue;
    StorageCursor* cursor = nullptr;
    bool exists = false;
    s = txn_->Cursor(KeyTable(k), &cursor);
    if (s == RM_OK) s = ValueExists(cursor, values[k], &exists);
    if (s != RM_OK) return s;
    if (exists) return RM_DUPLICATE_KEY;
  }
  Counters counters;
  s = LoadCounters(&counters);
  if (s != RM_OK) return s;
  const uint64_t next = counters.next_sequence++;
  // A changed key moves to the end of its new run of duplicates: a new
  // sequence. Unchanged keys keep their entries and so their places.
  for (size_t k = 0; s == RM_OK && k < keys(); ++k) {
    if ((changed & (uint32_t{1} << k)) == 0) continue;
    std::string& entry = entries_[k];
    const size_t value_size = entry.size();
    AppendSequence(sequences[k], &entry);
    s = DeleteEntry(k, entry);
    entry.resize(value_size);
    if (s == RM_OK) s = CountOut(k, BytesOf(entry), &counters);
    sequences[k] = next;
    AssignEntry(values[k], next, &entry);
    if (s != RM_OK) break;
    if (shape_->key[k].unique) {
      ++counters.distinct[k];  // looked up above: no entry holds the value
      s = PutEntry(k, entry, position);
    } else {
      s = PutCounted(k, entry, values[k], position, &counters);  // `next` is above every entry's
    }
  }
  if (s == RM_OK) s = PutRecord(position, next, sequences.data(), record);
  if (s == RM_OK) s = SaveCounters(counters);
  if (s != RM_OK) return s;
  *new_version = next;
  *changed_keys = changed;
  return RM_OK;
}

int16_t RecordTables::Remove(uint32_t position, uint64_t version) {
  std::array<uint64_t, RM_MAX_KEYS> sequences{};
  uint8_t record[RM_MAX_RECORD];
  int16_t s = ReadForChange(position, version, sequences.data(), record);
  Counters counters;
  if (s == RM_OK) s = LoadCounters(&counters);
  const Counters loaded = counters;
  for (size_t k = 0; s == RM_OK && k < keys(); ++k) {
    std::string& entry = entries_[k];
    entry.clear();
    shape_->encoder->Encode(k, record, &entry);
    const size_t value_size = entry.size();
    AppendSequence(sequences[k], &entry);
    s = DeleteEntry(k, entry);
    entry.resize(value_size);
    if (s == RM_OK) s = CountOut(k, BytesOf(entry), &counters);
  }
  uint8_t key[kPositionSize];
  PutBig32(position, key);
  if (s == RM_OK) s = txn_->Del(kRecordsTable, Bytes{key, sizeof key});
  // A delete that leaves every value still held changes no counter (it
  // takes no position or sequence): the stored ones stay as they are.
  if (s == RM_OK && !SameCounters(counters, loaded)) s = SaveCounters(counters);
  return s;
}

int16_t RecordTables::SetDescription(Bytes text) {
  if (text.size == 0) {
    const int16_t s = txn_->Del(kMetaTable, BytesOf(kDescriptionKey));
    return s == RM_KEY_NOT_FOUND ? RM_OK : s;
  }
  return txn_->Put(kMetaTable, BytesOf(kDescriptionKey), text);
}

}  // namespace recfile
