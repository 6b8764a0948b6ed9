// session_read.cpp - the gets, get position and statistics.
//
// Each read runs in the open's own read transaction, renewed for the call
// and reset before it returns, so it sees every commit made before the
// call and never blocks a writer. What is delivered is copied out of the
// storage before the transaction ends.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "index_ops.h"
#include "key_codec.h"
#include "record_format.h"
#include "session.h"

namespace recfile {

namespace {

// Reads and checks the record at `position`. RM_KEY_NOT_FOUND: no record.
int16_t ReadRecord(StorageTxn* txn, const FileDefinition& def, uint32_t position,
                   StoredRecord* out) {
  uint8_t key[kPositionSize];
  PutBig32(position, key);
  Bytes stored;
  const int16_t status = txn->Get(kRecordsTable, Bytes{key, sizeof key}, &stored);
  if (status != RM_OK) return status;
  if (!ParseStoredRecord(stored, position, def.keys.size(), def.record_length, out)) {
    return RM_IO_ERROR;
  }
  return RM_OK;
}

// The status a get answers when no entry qualifies.
int16_t NothingFound(int16_t op) {
  switch (op) {
    case RM_OP_GET_NEXT:
    case RM_OP_GET_PREVIOUS:
    case RM_OP_GET_FIRST:
    case RM_OP_GET_LAST:
      return RM_END_OF_FILE;
    default:
      return RM_KEY_NOT_FOUND;
  }
}

// A reader transaction for the length of one call.
class ReadScope {
 public:
  explicit ReadScope(StorageReader& reader) : reader_(reader) { status_ = reader.Begin(&txn_); }
  ~ReadScope() {
    if (status_ == RM_OK) reader_.End();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  int16_t status() const { return status_; }
  StorageTxn* txn() const { return txn_; }

 private:
  StorageReader& reader_;
  StorageTxn* txn_ = nullptr;
  int16_t status_;
};

}  // namespace

int16_t Session::Get(int16_t op, uint8_t* data, int16_t* length, uint8_t* key,
                     int16_t key_number) {
  int16_t status = CheckGetArguments(data, length, key, key_number);
  if (status != RM_OK) return status;
  const FileDefinition& def = file_->definition();
  if (op == RM_OP_GET_NEXT || op == RM_OP_GET_PREVIOUS) {
    if (!currency_.has_place) return RM_INVALID_POSITIONING;
    if (key_number != currency_.key_number) return RM_DIFFERENT_KEY_NUMBER;
  } else if (op != RM_OP_GET_FIRST && op != RM_OP_GET_LAST) {
    probe_.clear();
    EncodeKey(def, key_number, key, &probe_);
  }
  ReadScope scope(*reader_);
  if (scope.status() != RM_OK) return scope.status();
  StorageCursor* cursor = nullptr;
  status = scope.txn()->Cursor(KeyTable(static_cast<size_t>(key_number)), &cursor);
  if (status == RM_OK) status = Locate(cursor, op, &probe_, currency_.entry);
  if (status == RM_KEY_NOT_FOUND) return NothingFound(op);
  if (status != RM_OK) return status;
  const Bytes entry = cursor->key();
  const Bytes value = cursor->value();
  if (value.size != kPositionSize || entry.size < kSequenceSize) return RM_IO_ERROR;
  const uint32_t position = GetBig32(value.data);
  StoredRecord stored;
  status = ReadRecord(scope.txn(), def, position, &stored);
  // An entry whose record is missing or is not indexed there is damage.
  if (status == RM_KEY_NOT_FOUND) return RM_IO_ERROR;
  if (status != RM_OK) return status;
  if (stored.sequence(static_cast<size_t>(key_number)) !=
      GetBig64(entry.data + entry.size - kSequenceSize)) {
    return RM_IO_ERROR;
  }
  Deliver(stored.record, position, stored.version, key_number, entry, data, length, key);
  return RM_OK;
}

int16_t Session::GetDirect(uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number) {
  int16_t status = CheckGetArguments(data, length, key, key_number);
  if (status != RM_OK) return status;
  const int32_t asked = static_cast<int32_t>(GetLittle32(data));
  if (asked <= 0) return RM_INVALID_RECORD_ADDRESS;
  const uint32_t position = static_cast<uint32_t>(asked);
  const FileDefinition& def = file_->definition();
  ReadScope scope(*reader_);
  if (scope.status() != RM_OK) return scope.status();
  StoredRecord stored;
  status = ReadRecord(scope.txn(), def, position, &stored);
  if (status == RM_KEY_NOT_FOUND) return RM_INVALID_RECORD_ADDRESS;
  if (status != RM_OK) return status;
  found_entry_.clear();
  EncodeRecordKey(def, key_number, stored.record, &found_entry_);
  AppendSequence(stored.sequence(static_cast<size_t>(key_number)), &found_entry_);
  Deliver(stored.record, position, stored.version, key_number, BytesOf(found_entry_), data, length,
          key);
  return RM_OK;
}

int16_t Session::GetPosition(uint8_t* data, int16_t* length) const {
  if (data == nullptr || length == nullptr || *length < static_cast<int16_t>(kPositionSize)) {
    return RM_DATABUFFER_LENGTH;
  }
  if (!currency_.has_record) return RM_INVALID_POSITIONING;
  PutLittle32(currency_.position, data);
  *length = static_cast<int16_t>(kPositionSize);
  return RM_OK;
}

int16_t Session::Stat(uint8_t* data, int16_t* length) {
  const FileDefinition& def = file_->definition();
  if (data == nullptr || length == nullptr || *length < 0 ||
      static_cast<size_t>(*length) < def.spec_size()) {
    return RM_DATABUFFER_LENGTH;
  }
  uint64_t records = 0;
  int64_t free_pages = 0;
  Counters counters;
  {
    ReadScope scope(*reader_);
    if (scope.status() != RM_OK) return scope.status();
    int16_t status = scope.txn()->Count(kRecordsTable, &records);
    if (status == RM_OK) status = LoadCounters(*scope.txn(), &counters);
    if (status == RM_OK) status = scope.txn()->FreePages(&free_pages);
    if (status == RM_KEY_NOT_FOUND) status = RM_IO_ERROR;
    if (status != RM_OK) return status;
  }
  std::vector<int32_t> distinct(def.keys.size());
  for (size_t k = 0; k < distinct.size(); ++k) {
    distinct[k] = static_cast<int32_t>(std::min<uint64_t>(counters.distinct[k], INT32_MAX));
  }
  def.ToSpec(static_cast<int32_t>(std::min<uint64_t>(records, INT32_MAX)),
             static_cast<int16_t>(std::min<int64_t>(free_pages, SHRT_MAX)), distinct, data);
  *length = static_cast<int16_t>(def.spec_size());
  return RM_OK;
}

}  // namespace recfile
