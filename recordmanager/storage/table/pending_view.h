// pending_view.h - what a reader that cannot resolve a file's log sees of
// it: the file as the transaction's outcome has it (tx_log.h).
//
// An open that may write a file resolves a log a killed commit left at
// open; a read-only open, or one of a file this process may not write,
// never writes, so each of its reads looks for a log (one lookup in the
// meta table, found missing on every read of a file without one). The
// log's coordinator decides what the reader sees: when its decisions name
// the log, the transaction happened, and the reader sees the logged
// writes made (overlay_txn.h); when they do not, it has not happened - the
// committing process is still between its steps, or died before deciding -
// and the file as it stands is right. A decision once seen is final for
// that log and remembered. An undecided log may still be decided by a
// live commit, so it is asked about again, but at most once a millisecond:
// asking reads the coordinator's committed entries without opening it
// (about 40 us), which at every read would make a file a killed commit
// left undecided many times slower to read until a writer drops the log.
// A reader thus never sees one file of a transaction with it and another
// without it once the coordinator has decided, whether the committing
// process finishes or was killed, except for at most that millisecond
// after a live commit's decision (an open for writing may see a commit's
// files apart for the whole of its last step, tx_log.h).
#ifndef RECFILE_STORAGE_TABLE_PENDING_VIEW_H
#define RECFILE_STORAGE_TABLE_PENDING_VIEW_H

#include <chrono>
#include <cstdint>
#include <string>

#include "overlay_txn.h"
#include "store.h"
#include "store_files.h"

namespace recfile {

// What a snapshot holds of a transaction across files.
enum class PendingLog : uint8_t {
  kNone,       // no log
  kUndecided,  // a log its coordinator has not decided: shown without it
  kDecided,    // a log its coordinator decided: shown with its writes made
};

// One open's view through logs. Used by one thread at a time, as the open.
class PendingView {
 public:
  // The snapshot `txn` of a file of `files` as the outcome of the
  // transaction it may hold a log of has it, in *view: `txn` itself, or
  // the overlay over it, valid until the next call or the end of `txn`.
  // *log (when given) tells what was found. RM_TRANSACTION_LOG_ERROR when
  // the log's coordinator cannot be read; RM_IO_ERROR for a damaged log.
  int16_t View(StoreFiles& files, StorageTxn* txn, StorageTxn** view, PendingLog* log = nullptr);
  // The absolute name of the coordinator of the log last found.
  const std::string& coordinator() const { return coordinator_; }

 private:
  // The log whose decision was seen and whose writes are loaded; 0 none.
  uint64_t decided_id_ = 0;
  // The undecided log last asked about, and when.
  uint64_t undecided_id_ = 0;
  std::chrono::steady_clock::time_point asked_;
  std::string coordinator_;
  OverlayTxn overlay_;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_PENDING_VIEW_H
