// lmdb_transaction.h - transactions across calls on LMDB files.
//
// A transaction holds, for every file it changed, the file's writer
// (open_files.h) and one LMDB write transaction, from its first change of
// the file until it ends. Every write made in it is also recorded: a
// change that fails half-way, and a map that must grow mid-transaction
// (LMDB cannot resize under a live write transaction), are both handled
// by beginning the file's LMDB transaction again and replaying the writes
// up to the point wanted; and a commit over several files logs the
// writes of all files but the first in those files first (tx_log.h).
#ifndef RECFILE_STORAGE_LMDB_LMDB_TRANSACTION_H
#define RECFILE_STORAGE_LMDB_LMDB_TRANSACTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "lmdb_internal.h"
#include "open_files.h"

namespace recfile {

// One file's part in a transaction.
struct HeldFile {
  SharedFile* file = nullptr;  // retained until the transaction ends
  std::unique_ptr<lmdb::LmdbTxn> txn;
  std::string writes;  // every write made in `txn`, in order
  lmdb::LmdbStorage& storage() const;
};

class LmdbTransaction final : public Transaction {
 public:
  LmdbTransaction() = default;
  ~LmdbTransaction() override { Abort(); }
  LmdbTransaction(const LmdbTransaction&) = delete;
  LmdbTransaction& operator=(const LmdbTransaction&) = delete;

  int16_t Commit() override;
  void Abort() override;

  // The file's part, taken on first use: its writer (RM_DEADLOCK when
  // another transaction holds it past the bound), then its log resolved.
  int16_t Join(SharedFile* file, HeldFile** out);
  // The file's part when the transaction has one, else null.
  HeldFile* Find(const SharedFile* file) const;
  // Runs `change` in the file's part. On anything but RM_OK the part is as
  // it was before; RM_IO_ERROR when it could not be put back.
  int16_t Run(HeldFile* held, WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change);

 private:
  int16_t CommitAcross();
  // Ends every part and lets go of its writer and file.
  void Release();

  std::vector<std::unique_ptr<HeldFile>> files_;
};

// Resolves the log that a commit killed midway may have left in the file
// `txn` writes to (tx_log.h); nothing when there is none. Every change of
// a file runs it first, in its own write transaction.
int16_t ResolvePending(StorageTxn& txn);
// Whether the snapshot `txn` holds such a log.
bool MayHoldLog(StorageTxn& txn);

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_LMDB_TRANSACTION_H
