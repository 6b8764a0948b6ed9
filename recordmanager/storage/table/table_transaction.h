// table_transaction.h - transactions across calls on the table engine's
// files.
//
// A transaction holds, for every file it changed, the file's writer gate
// (open_files.h) and one held write of its store (store.h), from its first
// change of the file until it ends. Every write made in it is also
// recorded (write_log.h): a change that fails half-way, and a store that
// must grow mid-transaction (LMDB cannot resize under a live write
// transaction), are both handled by beginning the file's held write again
// and making the writes again up to the point wanted; and a commit over
// several files logs the writes of all files but the first in those files
// first (tx_log.h).
#ifndef RECFILE_STORAGE_TABLE_TABLE_TRANSACTION_H
#define RECFILE_STORAGE_TABLE_TABLE_TRANSACTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "open_files.h"
#include "store.h"
#include "store_files.h"
#include "tx_log.h"
#include "write_log.h"

namespace recfile {

// One file's part in a transaction.
struct HeldFile {
  SharedFile* file = nullptr;        // retained until the transaction ends
  std::unique_ptr<HeldWrite> write;  // null once it could not be begun again
  std::string writes;                // every write made in `write`, in order
  RecordingTxn recording;            // records into `writes`
};

class TableTransaction final : public Transaction {
 public:
  explicit TableTransaction(StoreFiles* files) : files_of_(files) {}
  ~TableTransaction() override { Abort(); }
  TableTransaction(const TableTransaction&) = delete;
  TableTransaction& operator=(const TableTransaction&) = delete;

  // Where the transaction's files live: it spans files of one engine.
  StoreFiles& files() const { return *files_of_; }

  int16_t Commit() override;
  void Abort() override;

  // The file's part, taken on first use: its writer (RM_DEADLOCK when
  // another transaction holds it past the bound), then its log resolved.
  int16_t Join(SharedFile* file, HeldFile** out);
  // The file's part when the transaction has one, else null.
  HeldFile* Find(const SharedFile* file) const;
  // Runs `change` in the file's part. On anything but RM_OK the part is as
  // it was before; RM_IO_ERROR when it could not be put back. Out of memory
  // answers RM_DISK_FULL (out_of_memory.h).
  int16_t Run(HeldFile* held, WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change);

 private:
  // Run's attempts, the part's writes up to `mark` being the ones before.
  int16_t RunFrom(HeldFile* held, size_t mark, WriteKind kind,
                  FunctionRef<int16_t(StorageTxn&)> change);
  int16_t CommitAcross();
  // Before a file's part is used: resolves a log an earlier commit left in
  // the file, outside the part's writes.
  static int16_t Tidy(HeldFile* held);
  // Ends every part and lets go of its writer and file.
  void Release();

  StoreFiles* files_of_;
  std::vector<std::unique_ptr<HeldFile>> files_;
};

// Resolves the log that a commit killed midway may have left in the file
// `txn` writes to (tx_log.h), a file of `files`; nothing when there is
// none. Every change of a file runs it first, in its own write
// transaction.
int16_t ResolvePending(StoreFiles& files, StorageTxn& txn);
// Whether the snapshot `txn` holds such a log.
bool MayHoldLog(StorageTxn& txn);
// The log `txn` holds. RM_KEY_NOT_FOUND when it holds none, RM_IO_ERROR
// for one that cannot be read.
int16_t ReadPending(StorageTxn& txn, TxPending* pending);
// Whether the coordinator of the log `pending` has decided it: its
// committed decisions name the log's transaction. RM_TRANSACTION_LOG_ERROR
// when the coordinator cannot be read (moved, deleted, unreadable).
int16_t LogDecided(StoreFiles& files, const TxPending& pending, bool* decided);

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_TABLE_TRANSACTION_H
