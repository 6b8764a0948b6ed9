// memory_txn.cpp - the memory store's transactions and cursors.
#include "memory_txn.h"

#include <new>
#include <utility>

#include "rmcall.h"

namespace recfile {
namespace memory {

namespace {

// Bytes with a size but no data are the caller's fault; storing them
// would read through a null pointer.
bool Readable(Bytes b) { return b.size == 0 || b.data != nullptr; }

}  // namespace

// --- MemoryCursor ---

const PersistentTree& MemoryCursor::tree() const { return txn_->tree(table_); }

bool MemoryCursor::Stale() const { return walked_ != txn_->writes(); }

void MemoryCursor::Enter(uint64_t serial) {
  if (serial_ == serial) return;
  serial_ = serial;
  Land(RM_KEY_NOT_FOUND);
}

void MemoryCursor::Leave() {
  held_ = SharedRef<TreeEntry>();
  at_ = nullptr;
  walk_.Clear();
}

int16_t MemoryCursor::Land(int16_t status) {
  walked_ = txn_->writes();
  if (status != RM_OK) {
    Leave();
    return status;
  }
  const SharedRef<TreeEntry>& entry = walk_.entry();
  at_ = entry.get();
  if (txn_->writing()) held_ = entry;
  return RM_OK;
}

int16_t MemoryCursor::Seek(Bytes key) {
  if (txn_->out_of_memory()) return RM_DISK_FULL;
  if (!Readable(key)) return RM_INVALID_OPERATION;
  return Land(walk_.SeekAtLeast(tree(), key));
}

int16_t MemoryCursor::First() {
  if (txn_->out_of_memory()) return RM_DISK_FULL;
  return Land(walk_.First(tree()));
}

int16_t MemoryCursor::Last() {
  if (txn_->out_of_memory()) return RM_DISK_FULL;
  return Land(walk_.Last(tree()));
}

// After a write the walk is found again from the key the cursor is on,
// which held_ keeps readable even when the entry has left the tree.
int16_t MemoryCursor::Next() {
  if (txn_->out_of_memory()) return RM_DISK_FULL;
  if (at_ == nullptr) return First();
  if (Stale()) {
    const int16_t status = walk_.SeekAtLeast(tree(), at_->key());
    if (status != RM_OK) return Land(status);
    // An entry past the old key is the next one already.
    if (CompareBytes(walk_.entry()->key(), at_->key()) != 0) return Land(RM_OK);
  }
  return Land(walk_.Next());
}

int16_t MemoryCursor::Prev() {
  if (txn_->out_of_memory()) return RM_DISK_FULL;
  if (at_ == nullptr) return Last();
  if (Stale()) {
    // The entry before the first one at or past the old key; with none
    // such, the last entry.
    const int16_t status = walk_.SeekAtLeast(tree(), at_->key());
    if (status == RM_KEY_NOT_FOUND) return Land(walk_.Last(tree()));
    if (status != RM_OK) return Land(status);
  }
  return Land(walk_.Prev());
}

int16_t MemoryCursor::Put(Bytes key, Bytes value) {
  const int16_t status = txn_->Put(table_, key, value);
  if (status != RM_OK) return status;
  return Seek(key);
}

// --- MemoryTxn ---

MemoryTxn::MemoryTxn(size_t tables, bool writer)
    : table_count_(tables), working_(writer ? tables + 1 : 0), cursors_(tables) {}

void MemoryTxn::BeginRead(std::shared_ptr<const Snapshot> snapshot) {
  write_ = false;
  ++serial_;
  snapshot_ = std::move(snapshot);
  trees_ = snapshot_->tables.data();
}

void MemoryTxn::BeginWrite(const Snapshot& latest, uint64_t edit) {
  write_ = true;
  ++serial_;
  snapshot_.reset();
  // Assigning a tree copies a root reference: nothing is allocated.
  for (size_t i = 0; i < working_.size(); ++i) working_[i] = latest.tables[i];
  trees_ = working_.data();
  edit_ = edit;
  writes_ = 0;
  out_of_memory_ = false;
}

void MemoryTxn::End() {
  if (write_) {
    // The change's cursors and last Get hold entries of trees about to go.
    for (std::unique_ptr<MemoryCursor>& cursor : cursors_) {
      if (cursor != nullptr) cursor->Leave();
    }
    got_ = SharedRef<TreeEntry>();
    for (PersistentTree& table : working_) table = PersistentTree();
  }
  snapshot_.reset();
  trees_ = nullptr;
}

const PersistentTree& MemoryTxn::tree(TableId table) const {
  return trees_[table == kRootTable ? table_count_ : table];
}

size_t MemoryTxn::IndexOf(TableId table) const {
  if (trees_ == nullptr) return kNoTable;
  if (table == kRootTable) return table_count_;
  return table < table_count_ ? table : kNoTable;
}

size_t MemoryTxn::NamedIndexOf(TableId table) const {
  return table == kRootTable ? kNoTable : IndexOf(table);
}

int16_t MemoryTxn::RanOutOfMemory() {
  out_of_memory_ = true;
  ++writes_;  // a write cut short may have reshaped the tree
  return RM_DISK_FULL;
}

int16_t MemoryTxn::Get(TableId table, Bytes key, Bytes* value) {
  const size_t index = IndexOf(table);
  if (index == kNoTable) return RM_IO_ERROR;
  if (out_of_memory_) return RM_DISK_FULL;
  if (!Readable(key)) return RM_INVALID_OPERATION;
  const SharedRef<TreeEntry>* entry = trees_[index].Find(key);
  if (entry == nullptr) return RM_KEY_NOT_FOUND;
  if (write_) got_ = *entry;
  *value = (*entry)->value();
  return RM_OK;
}

int16_t MemoryTxn::Cursor(TableId table, StorageCursor** cursor) {
  const size_t index = NamedIndexOf(table);
  if (index == kNoTable) return RM_IO_ERROR;
  if (out_of_memory_) return RM_DISK_FULL;
  std::unique_ptr<MemoryCursor>& slot = cursors_[index];
  if (slot == nullptr) {
    slot.reset(new (std::nothrow) MemoryCursor(this, table));
    if (slot == nullptr) return write_ ? RanOutOfMemory() : RM_DISK_FULL;
  }
  slot->Enter(serial_);
  *cursor = slot.get();
  return RM_OK;
}

int16_t MemoryTxn::Count(TableId table, uint64_t* entries) {
  const size_t index = NamedIndexOf(table);
  if (index == kNoTable) return RM_IO_ERROR;
  if (out_of_memory_) return RM_DISK_FULL;
  *entries = trees_[index].size();
  return RM_OK;
}

// Nothing is kept back for reuse: memory a table frees goes back at once.
int16_t MemoryTxn::FreePages(int64_t* pages) {
  if (trees_ == nullptr) return RM_IO_ERROR;
  *pages = 0;
  return RM_OK;
}

int16_t MemoryTxn::Put(TableId table, Bytes key, Bytes value) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  const size_t index = IndexOf(table);
  if (index == kNoTable) return RM_IO_ERROR;
  if (out_of_memory_) return RM_DISK_FULL;
  if (!Readable(key) || !Readable(value)) return RM_INVALID_OPERATION;
  try {
    working_[index].Put(TreeEntry::Make(key, value), edit_);
  } catch (const std::bad_alloc&) {
    return RanOutOfMemory();
  }
  ++writes_;
  return RM_OK;
}

int16_t MemoryTxn::Del(TableId table, Bytes key) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  const size_t index = IndexOf(table);
  if (index == kNoTable) return RM_IO_ERROR;
  if (out_of_memory_) return RM_DISK_FULL;
  if (!Readable(key)) return RM_INVALID_OPERATION;
  bool removed = false;
  try {
    removed = working_[index].Del(key, edit_);
  } catch (const std::bad_alloc&) {
    return RanOutOfMemory();
  }
  if (!removed) return RM_KEY_NOT_FOUND;
  ++writes_;
  return RM_OK;
}

}  // namespace memory
}  // namespace recfile
