// pending_view.cpp - reading a file through the log it holds.
#include "pending_view.h"

#include "rmcall.h"
#include "table_transaction.h"

namespace recfile {

// Finds the log in the snapshot, asks its coordinator for the outcome unless that is already known
// or was just asked, and hands back either the snapshot itself or the overlay placed over it.
int16_t PendingView::View(StoreFiles& files, StorageTxn* txn, StorageTxn** view, PendingLog* log) {
  PendingLog found = PendingLog::kNone;
  if (log != nullptr) *log = found;
  *view = txn;
  TxPending pending;
  int16_t status = ReadPending(*txn, &pending);
  if (status == RM_KEY_NOT_FOUND) return RM_OK;
  if (status != RM_OK) return status;
  coordinator_ = pending.coordinator;
  // A decision, once made, stands: the log's writes are loaded once.
  const auto now = std::chrono::steady_clock::now();
  const bool asked_lately =
      pending.id == undecided_id_ && now - asked_ < std::chrono::milliseconds(1);
  if (pending.id != decided_id_ && !asked_lately) {
    bool decided = false;
    status = LogDecided(files, pending, &decided);
    if (status != RM_OK) return status;
    undecided_id_ = decided ? 0 : pending.id;
    asked_ = now;
    if (decided) {
      // Load empties the overlay when it fails, so the remembered id is dropped first. Otherwise a
      // later call could match it and show the file without the writes.
      decided_id_ = 0;
      status = overlay_.Load(pending.writes);
      if (status != RM_OK) return status;
      decided_id_ = pending.id;
    }
  }
  found = pending.id == decided_id_ ? PendingLog::kDecided : PendingLog::kUndecided;
  if (found == PendingLog::kDecided) {
    // The overlay's cursors and counts belong to one snapshot, so each call rebases it.
    overlay_.Reset(txn);
    *view = &overlay_;
  }
  if (log != nullptr) *log = found;
  return RM_OK;
}

}  // namespace recfile
