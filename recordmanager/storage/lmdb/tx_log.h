// tx_log.h - what makes a transaction over several LMDB files all or
// nothing: the logs and the decision.
//
// Each file commits on its own (it is its own LMDB environment), so a
// commit over files F0, F1, ..., Fn goes in steps, with every file's
// writer held from the transaction's first change of it until the end:
//
//   1. Each of F1..Fn gets a log beside it, "Fi-tx": the transaction's id,
//      the coordinator F0's absolute name, and every write the transaction
//      made to Fi (table, key, value), with a checksum. Each log is flushed,
//      and so are the folders that hold them.
//   2. F0 commits the transaction's writes to it together with the
//      decision: the id, and the names of F1..Fn, in F0's "txdecisions"
//      entry. This one LMDB commit is the moment the transaction happens.
//   3. F1..Fn commit their writes, each with the id as its "txapplied"
//      entry.
//   4. The logs are removed.
//
// A process killed anywhere leaves every file with all or none:
// - before 2, no file has anything (1 writes only logs), and each log
//   answers "not decided": F0's decisions do not name its id;
// - after 2, a file Fi still without the id in "txapplied" has its log,
//   which F0's decision says to apply.
// Before a file's writer is used by anyone (an open for writing, every
// change, a transaction's first change of it) the log beside it is
// resolved under the writer: a torn log (bad checksum) and a log that F0
// does not name were never decided and are removed; a log whose id the
// file already applied is removed; any other is applied (its writes and
// "txapplied" in one commit) and then removed. Since every writer of the
// file waits for the held writer, no one resolves a log while the
// committing process may still apply it itself, and nothing changes a
// file between a killed commit and its log's resolution.
//
// F0's decisions are dropped again by the next transaction that changes
// F0, once none of the files they name still holds a log with that id
// (the log is removed only after the file applied it).
//
// What this does not cover: readers of a file whose log is still
// unresolved see the file without the transaction until the next open for
// writing or change resolves it; a log whose coordinator was moved or
// deleted cannot be decided, and every change of its file answers
// RM_TRANSACTION_LOG_ERROR until the coordinator is back under its name
// or the log is removed by hand.
#ifndef RECFILE_STORAGE_LMDB_TX_LOG_H
#define RECFILE_STORAGE_LMDB_TX_LOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace recfile {

// The log beside the data file `path`.
std::string LogPathOf(const std::string& path);

struct TxLog {
  uint64_t id = 0;
  std::string coordinator;  // absolute name of F0
  std::string writes;       // as LmdbTxn::RecordInto records them
};

// Writes the log and flushes it. RM_TRANSACTION_LOG_ERROR when it cannot.
int16_t WriteTxLog(const std::string& path, const TxLog& log);
// Flushes the folder holding `path`, so that a new name in it lasts.
int16_t SyncFolderOf(const std::string& path);
// Reads a log: RM_OK, RM_KEY_NOT_FOUND when there is none, RM_IO_ERROR for
// a log that is torn or not a log, RM_TRANSACTION_LOG_ERROR when it
// cannot be read.
int16_t ReadTxLog(const std::string& path, TxLog* log);

// A coordinator's decisions: the committed transactions whose other files
// may still hold logs.
struct TxDecision {
  uint64_t id = 0;
  std::vector<std::string> files;  // absolute names of F1..Fn
};
std::string EncodeDecisions(const std::vector<TxDecision>& decisions);
bool DecodeDecisions(const std::string& bytes, std::vector<TxDecision>* decisions);

// Entry names in the meta table.
extern const char kDecisionsKey[];
extern const char kAppliedKey[];

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_TX_LOG_H
