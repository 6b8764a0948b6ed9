// write_log.h - the writes a transaction across calls made to one file,
// recorded as they are made so that they can be made again: in a new
// write transaction after a refused change or a store that had to grow,
// and from the log a commit over several files leaves in each (tx_log.h).
//
// A recorded write: kind (1 put, 2 del), table (2 bytes), key length (4),
// key, then for a put the value length (4) and the value; little-endian.
// Logs are kept in files (tx_log.h), so this layout is part of the format.
#ifndef RECFILE_STORAGE_TABLE_WRITE_LOG_H
#define RECFILE_STORAGE_TABLE_WRITE_LOG_H

#include <array>
#include <cstdint>
#include <string>

#include "store.h"

namespace recfile {

void LogPut(std::string* log, TableId table, Bytes key, Bytes value);
void LogDel(std::string* log, TableId table, Bytes key);

// Makes the writes of `log` again in `txn`. RM_IO_ERROR for a log that is
// not one.
int16_t ReplayWrites(const std::string& log, StorageTxn& txn);

// A write transaction that records every write made through it, and
// through its cursors, into a log before passing it on.
class RecordingTxn final : public ForwardingTxn {
 public:
  RecordingTxn() = default;
  RecordingTxn(const RecordingTxn&) = delete;
  RecordingTxn& operator=(const RecordingTxn&) = delete;

  // Records into *log what is written to `txn` until the next Reset.
  void Reset(StorageTxn* txn, std::string* log) {
    inner = txn;
    log_ = log;
  }

  int16_t Cursor(TableId table, StorageCursor** cursor) override;
  int16_t Put(TableId table, Bytes key, Bytes value) override;
  int16_t Del(TableId table, Bytes key) override;

 private:
  // The store's cursor, with every Put through it recorded (as a Put:
  // replayed, it stores the same entry).
  class RecordingCursor final : public ForwardingCursor {
   public:
    TableId table = 0;
    std::string* log = nullptr;

    int16_t Put(Bytes key, Bytes value) override;
  };

  static constexpr size_t kCursors = 32;
  std::string* log_ = nullptr;
  std::array<RecordingCursor, kCursors> cursors_{};
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_WRITE_LOG_H
