// logged_env.h - the one-flush commit of commit_log.h, on its own over a
// plain LMDB environment (MDB_NOSUBDIR, its main tree as the one table):
// commits with MDB_NOSYNC and a record in the log flushed once (shared by
// the commits of threads that commit at once), checkpoints that pin their
// snapshot, and the recovery that restores the checkpoint's meta page and
// makes the logged commits again.
//
// It is the design's algorithm with nothing of the storage around it, so
// that the power-cut test can hold the design itself to its promise (every
// acknowledged commit there, the file never torn) and the benchmark can
// measure what it gains, before the storage uses it. One process at a
// time: the checks that let several processes and earlier builds share a
// logged file (commit_log.h, SEVERAL PROCESSES) are not here.
#ifndef RECFILE_STORAGE_LMDB_LOGGED_ENV_H
#define RECFILE_STORAGE_LMDB_LOGGED_ENV_H

#include <lmdb.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commit_log.h"

namespace recfile {
namespace lmdb {

class LoggedEnv {
 public:
  struct Change {
    bool put = true;  // else a delete (of a key that may be missing)
    std::string key;
    std::string value;
  };
  // What the test breaks on purpose, to see its check notice: a commit
  // acknowledged before its record is flushed, or checkpoints left
  // unpinned, so that later commits reuse their pages.
  enum class Fault { kNone, kAckBeforeFlush, kNoPin };

  LoggedEnv() = default;
  ~LoggedEnv() { Close(); }
  LoggedEnv(const LoggedEnv&) = delete;
  LoggedEnv& operator=(const LoggedEnv&) = delete;

  // Opens the LMDB file at `path`, made when missing, with its log
  // (`path` + "-log", made when missing, the folder flushed so that its
  // name lasts). A log whose checkpoint is in force means the last process
  // did not close: both meta pages are set back to the checkpoint's and
  // flushed before LMDB opens the file, and the log's sound records are
  // made again in order. Then a checkpoint, pinned. A checkpoint is made
  // again whenever the log's records pass `checkpoint_bytes`.
  // REQUIRES: no other process has the file open. RM_IO_ERROR when the
  // log does not fit the file (its records do not follow the checkpoint);
  // LMDB's errors as statuses.
  int16_t Open(const std::string& path, Fault fault = Fault::kNone,
               uint64_t checkpoint_bytes = uint64_t{1} << 20);

  // Commits `changes` in one transaction; on RM_OK it survives a power
  // cut. Threads may commit at once. After an error the change may or may
  // not have been made.
  int16_t Commit(const std::vector<Change>& changes);

  // Every entry, in one read transaction.
  int16_t ReadAll(std::map<std::string, std::string>* out);

  // A checkpoint, then the log is removed and the folder flushed: the file
  // stands on its own, as LMDB's synced commits leave it.
  int16_t Close();

  // Lets go of the file as a process killed now would: no checkpoint, the
  // log kept, for the next open to recover from.
  void Drop();

  // Flushes of the log since Open, and checkpoints made.
  uint64_t log_flushes() const { return log_.flushes(); }
  uint64_t checkpoints() const { return checkpoints_; }

 private:
  int16_t OpenAndRecover(const std::string& path, Fault fault, uint64_t checkpoint_bytes);
  int16_t Recover(const CommitLog::Contents& contents);
  // REQUIRES: writer_ held.
  int16_t Checkpoint();
  int16_t Apply(MDB_txn* txn, const std::string& writes);

  std::string path_;
  Fault fault_ = Fault::kNone;
  uint64_t checkpoint_bytes_ = 0;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* pin_ = nullptr;  // a read transaction on the checkpoint in force
  CommitLog log_;
  std::mutex writer_;  // one commit at a time, from its begin to its record
  uint64_t checkpoints_ = 0;
};

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_LOGGED_ENV_H
