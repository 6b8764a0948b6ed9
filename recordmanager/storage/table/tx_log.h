// tx_log.h - what makes a transaction over several files all or
// nothing: each file's prepared writes and the first file's decision.
//
// Each file commits on its own (each is a store of its own), so a
// commit over files F0, F1, ..., Fn goes in steps, with every file's
// writer held from the transaction's first change of it until the end:
//
//   1. Prepare: each of F1..Fn commits, instead of the transaction's
//      writes, its log: the transaction's id, F0's absolute name and every
//      write the transaction made to that file (table, key, value), kept
//      in the file's meta table under "txpending". The file's records are
//      untouched; its own write transaction is then begun again and the
//      writes replayed into it.
//   2. Decide: F0 commits the transaction's writes to it together with the
//      decision, the id and the names of F1..Fn, in its "txdecisions"
//      entry. This one commit is the moment the transaction happens.
//   3. Apply: F1..Fn commit their writes, each removing its "txpending".
//
// Every change of a file, by any process, first resolves a "txpending"
// it finds, inside its own write transaction (a lookup in the meta table,
// so a change pays nothing more when there is none): when F0's decisions
// name the id, the logged writes are made; either way the entry goes. A
// change whose transaction comes right after a change of the same process
// that left no log, with no commit of anyone's in between (the store's
// commit numbers, StorageTxn::Serial), skips the lookup: a log is only
// ever left by a commit of its own.
// A process killed anywhere thus leaves every file with all or none:
// - killed before 2: F0 has nothing, and each prepared file's log is
//   undecided (F0 does not name its id) and is dropped;
// - killed after 2: each file not yet applied still holds its log, which
//   F0's decision says to make.
// No one resolves a log while the committing process may still apply it:
// the process holds each file's writer until it is done with the file,
// and every change waits for the writer. A file's log can only be
// undecided once its process has died, since step 2 follows every
// prepare.
//
// F0's decisions are dropped again by the next transaction that changes
// F0, once none of the files they name still holds a log with that id.
//
// Every open for writing resolves a log it finds at open (when the writer
// is free; else its holder resolves it). An open that cannot write the
// file (read-only, or of a file this process may not write) reads through
// a log instead (pending_view.h): the file with the logged writes when F0
// decided them, as it stands when not. The check reports a log it finds.
//
// What this does not cover: an open for writing sees each file's part at
// that file's commit, so for the moment between steps 2 and 3 it may find
// the transaction in F0 and not yet in F1 (readers of several files never
// get one snapshot of all of them), and a log a commit killed after this
// open was made stays unresolved to its reads until the next change of the
// file resolves it; a log whose F0 was moved or deleted cannot be decided,
// and every change of its file, and every read through it, answers
// RM_TRANSACTION_LOG_ERROR until F0 is back under its name.
#ifndef RECFILE_STORAGE_TABLE_TX_LOG_H
#define RECFILE_STORAGE_TABLE_TX_LOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace recfile {

// A prepared file's log.
struct TxPending {
  uint64_t id = 0;
  std::string coordinator;  // absolute name of F0
  std::string writes;       // as write_log.h records them
};
std::string EncodePending(const TxPending& pending);
bool DecodePending(const std::string& bytes, TxPending* pending);

// A coordinator's decisions: the committed transactions whose other files
// may still hold their logs.
struct TxDecision {
  uint64_t id = 0;
  std::vector<std::string> files;  // absolute names of F1..Fn
};
std::string EncodeDecisions(const std::vector<TxDecision>& decisions);
bool DecodeDecisions(const std::string& bytes, std::vector<TxDecision>* decisions);

// Entry names in the meta table.
extern const char kPendingKey[];
extern const char kDecisionsKey[];

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_TX_LOG_H
