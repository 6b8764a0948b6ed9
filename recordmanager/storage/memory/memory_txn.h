// memory_txn.h - the memory store's transactions and cursors, over one
// snapshot of its tables (read) or the change's own copy of them (write).
#ifndef RECFILE_STORAGE_MEMORY_MEMORY_TXN_H
#define RECFILE_STORAGE_MEMORY_MEMORY_TXN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "persistent_tree.h"
#include "store.h"

namespace recfile {
namespace memory {

// One commit: a tree per named table, by TableId, then the root table.
struct Snapshot {
  std::vector<PersistentTree> tables;
};

class MemoryTxn;

class MemoryCursor final : public StorageCursor {
 public:
  MemoryCursor(MemoryTxn* txn, TableId table) : txn_(txn), table_(table) {}

  int16_t Seek(Bytes key) override;
  int16_t First() override;
  int16_t Last() override;
  int16_t Next() override;
  int16_t Prev() override;
  Bytes key() const override { return at_ != nullptr ? at_->key() : Bytes{}; }
  Bytes value() const override { return at_ != nullptr ? at_->value() : Bytes{}; }
  int16_t Put(Bytes key, Bytes value) override;

  // Puts the cursor on no entry for transaction `serial`, unless it was
  // already handed out in it.
  void Enter(uint64_t serial);
  // Lets go of what the cursor holds when its transaction ends.
  void Leave();

 private:
  const PersistentTree& tree() const;
  // Whether the change wrote since the walk was made: its path may then
  // name nodes that were changed or freed, and only at_ is still sound.
  bool Stale() const;
  // Takes the walk's answer: on an entry or on none.
  int16_t Land(int16_t status);

  MemoryTxn* const txn_;
  const TableId table_;
  uint64_t serial_ = 0;  // the transaction it was last handed out in
  TreeWalk walk_;
  uint64_t walked_ = 0;            // the change's writes when the walk was made
  const TreeEntry* at_ = nullptr;  // the entry it is on, or null
  // In a write transaction, at_ held: a later write may drop the entry
  // from the tree while the cursor still hands out its bytes.
  SharedRef<TreeEntry> held_;
};

class MemoryTxn final : public StorageTxn {
 public:
  // `tables` named tables; a writer keeps room for a change's copy of
  // them, so that beginning a change allocates nothing. Throws
  // std::bad_alloc.
  MemoryTxn(size_t tables, bool writer);

  // REQUIRES: the snapshot holds as many tables as this transaction.
  void BeginRead(std::shared_ptr<const Snapshot> snapshot);
  // Starts a change of `latest` under edit number `edit`, never used before.
  // REQUIRES: made as a writer, for as many tables as `latest` holds.
  void BeginWrite(const Snapshot& latest, uint64_t edit);
  // Lets go of the snapshot, or drops the change's copy of the tables.
  void End();

  bool writing() const { return write_; }
  // Memory ran out during the change: it must not be kept.
  bool out_of_memory() const { return out_of_memory_; }
  // The change's writes so far: cursors compare it to see the tree moved.
  uint64_t writes() const { return writes_; }
  // REQUIRES: writing().
  const std::vector<PersistentTree>& changed_tables() const { return working_; }
  // REQUIRES: `table` names a table of this transaction.
  const PersistentTree& tree(TableId table) const;

  int16_t Get(TableId table, Bytes key, Bytes* value) override;
  int16_t Cursor(TableId table, StorageCursor** cursor) override;
  int16_t Count(TableId table, uint64_t* entries) override;
  int16_t FreePages(int64_t* pages) override;
  int16_t Put(TableId table, Bytes key, Bytes value) override;
  int16_t Del(TableId table, Bytes key) override;

 private:
  // Where `table`'s tree sits in trees_, or kNoTable.
  static constexpr size_t kNoTable = ~size_t{0};
  size_t IndexOf(TableId table) const;
  // The same, for the named tables only (the calls the root table lacks).
  size_t NamedIndexOf(TableId table) const;
  // Answers RM_DISK_FULL and marks the change lost.
  int16_t RanOutOfMemory();

  const size_t table_count_;  // named tables; the root table comes after
  bool write_ = false;
  uint64_t serial_ = 0;  // counts the transactions begun on this object
  const PersistentTree* trees_ = nullptr;
  std::shared_ptr<const Snapshot> snapshot_;  // a read's
  std::vector<PersistentTree> working_;       // a change's, sized once
  uint64_t edit_ = 0;
  uint64_t writes_ = 0;
  bool out_of_memory_ = false;
  // In a write transaction, the entry the last Get handed out, held as
  // cursors hold theirs.
  SharedRef<TreeEntry> got_;
  std::vector<std::unique_ptr<MemoryCursor>> cursors_;  // made on first use
};

}  // namespace memory
}  // namespace recfile

#endif  // RECFILE_STORAGE_MEMORY_MEMORY_TXN_H
