// overlay_txn.h - a read transaction that shows a snapshot with a log's
// writes made over it, without writing them.
//
// A reader that may not change a file cannot resolve the log a killed
// commit over several files left in it (tx_log.h); when the log's
// coordinator decided the transaction, the reader still has to see the
// file with it. The writes of the log (write_log.h) are kept here, by
// table and key, in front of the snapshot: a Get finds them first, a
// cursor walks the snapshot's entries and theirs merged in key order, and
// a count adds what they add. Logs are a transaction's writes to one
// file, small beside the file, so a walk through the overlay seeks the
// snapshot again at every step rather than keeping two positions in step.
#ifndef RECFILE_STORAGE_TABLE_OVERLAY_TXN_H
#define RECFILE_STORAGE_TABLE_OVERLAY_TXN_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "store.h"

namespace recfile {

class OverlayTxn final : public StorageTxn {
 public:
  OverlayTxn();
  ~OverlayTxn() override;
  OverlayTxn(const OverlayTxn&) = delete;
  OverlayTxn& operator=(const OverlayTxn&) = delete;

  // Takes the writes of `log` as the overlay, in place of any before.
  // RM_IO_ERROR for a log that is not one (the overlay is then empty).
  int16_t Load(const std::string& log);
  // Reads `base` with the overlay in front of it until the next Reset.
  // Cursors handed out before are unpositioned again.
  void Reset(StorageTxn* base);

  int16_t Get(TableId table, Bytes key, Bytes* value) override;
  int16_t Cursor(TableId table, StorageCursor** cursor) override;
  int16_t Count(TableId table, uint64_t* entries) override;
  int16_t FreePages(int64_t* pages) override { return base_->FreePages(pages); }
  // A read transaction: no writes (Load takes the log's own).
  int16_t Put(TableId, Bytes, Bytes) override { return RM_OPERATION_NOT_ALLOWED; }
  int16_t Del(TableId, Bytes) override { return RM_OPERATION_NOT_ALLOWED; }

 private:
  // A key's entry in the overlay: its value, or removed.
  struct Entry {
    bool removed = false;
    std::string value;
  };
  using Entries = std::map<std::string, Entry>;
  class Merged;
  class Loader;

  StorageTxn* base_ = nullptr;
  std::map<TableId, Entries> tables_;
  std::map<TableId, std::unique_ptr<Merged>> cursors_;
  // Per table, what the overlay adds to the snapshot's count (this
  // snapshot's: found on first use after a Reset).
  std::map<TableId, int64_t> counts_;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_OVERLAY_TXN_H
