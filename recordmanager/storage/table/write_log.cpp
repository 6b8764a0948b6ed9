// write_log.cpp - recording writes and making them again.
#include "write_log.h"

#include "rmcall.h"

namespace recfile {

namespace {

constexpr uint8_t kLoggedPut = 1;
constexpr uint8_t kLoggedDel = 2;

void AppendInt(std::string* log, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) log->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendBytes(std::string* log, Bytes b) {
  AppendInt(log, b.size, 4);
  log->append(reinterpret_cast<const char*>(b.data), b.size);
}

bool TakeInt(const std::string& log, size_t* at, size_t bytes, uint64_t* v) {
  if (log.size() - *at < bytes) return false;
  *v = 0;
  for (size_t i = 0; i < bytes; ++i) {
    *v |= uint64_t{static_cast<uint8_t>(log[*at + i])} << (8 * i);
  }
  *at += bytes;
  return true;
}

bool TakeBytes(const std::string& log, size_t* at, Bytes* b) {
  uint64_t n = 0;
  if (!TakeInt(log, at, 4, &n) || log.size() - *at < n) return false;
  *b = Bytes{reinterpret_cast<const uint8_t*>(log.data() + *at), static_cast<size_t>(n)};
  *at += static_cast<size_t>(n);
  return true;
}

}  // namespace

void LogPut(std::string* log, TableId table, Bytes key, Bytes value) {
  log->push_back(static_cast<char>(kLoggedPut));
  AppendInt(log, table, 2);
  AppendBytes(log, key);
  AppendBytes(log, value);
}

void LogDel(std::string* log, TableId table, Bytes key) {
  log->push_back(static_cast<char>(kLoggedDel));
  AppendInt(log, table, 2);
  AppendBytes(log, key);
}

int16_t ReplayWrites(const std::string& log, StorageTxn& txn) {
  size_t at = 0;
  while (at < log.size()) {
    uint64_t kind = 0;
    uint64_t table = 0;
    Bytes key;
    Bytes value;
    if (!TakeInt(log, &at, 1, &kind) || !TakeInt(log, &at, 2, &table) ||
        !TakeBytes(log, &at, &key)) {
      return RM_IO_ERROR;
    }
    int16_t status = RM_IO_ERROR;
    if (kind == kLoggedPut && TakeBytes(log, &at, &value)) {
      status = txn.Put(static_cast<TableId>(table), key, value);
    } else if (kind == kLoggedDel) {
      status = txn.Del(static_cast<TableId>(table), key);
    }
    if (status != RM_OK) return status;
  }
  return RM_OK;
}

// A write is recorded before it is made: one that then fails leaves the
// log a write longer than the store, which the caller undoes by making
// the log up to its mark again in a new transaction.
int16_t RecordingTxn::Put(TableId table, Bytes key, Bytes value) {
  if (log_ != nullptr) LogPut(log_, table, key, value);
  return inner->Put(table, key, value);
}

int16_t RecordingTxn::Del(TableId table, Bytes key) {
  if (log_ != nullptr) LogDel(log_, table, key);
  return inner->Del(table, key);
}

// The store's own cursor is asked for every time, as it hands it out: a
// store may renew it on first use in a transaction.
int16_t RecordingTxn::Cursor(TableId table, StorageCursor** cursor) {
  if (table >= kCursors) return RM_IO_ERROR;
  StorageCursor* inner_cursor = nullptr;
  const int16_t status = inner->Cursor(table, &inner_cursor);
  if (status != RM_OK) return status;
  RecordingCursor& c = cursors_[table];
  c.inner = inner_cursor;
  c.table = table;
  c.log = log_;
  *cursor = &c;
  return RM_OK;
}

int16_t RecordingTxn::RecordingCursor::Put(Bytes key, Bytes value) {
  if (log != nullptr) LogPut(log, table, key, value);
  return inner->Put(key, value);
}

}  // namespace recfile
