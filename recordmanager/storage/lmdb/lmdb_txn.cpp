// lmdb_txn.cpp - transactions, cursors and reusable readers on LMDB.
#include <lmdb.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "lmdb_internal.h"
#include "lmdb_layout.h"
#include "rmcall.h"

namespace recfile {
namespace lmdb {

int16_t LmdbCursor::Move(MDB_cursor_op op) {
  if (txn->faulted()) return RM_IO_ERROR;
  const int rc = Guarded([&] { return mdb_cursor_get(handle, &key_, &value_, op); });
  if (rc == kPageFault) return txn->Faulted();
  if (rc == 0 && !(txn->bounds().Holds(key_) && txn->bounds().Holds(value_))) return RM_IO_ERROR;
  return TranslateLmdbError(rc);
}

int16_t LmdbCursor::Put(Bytes key, Bytes value) {
  key_ = value_ = MDB_val{};  // the entry stored is the caller's key and value
  return txn->PutThrough(this, key, value);
}

int16_t LmdbCursor::CheckMiss(Bytes key) { return txn->CheckMiss(table, key); }

int16_t LmdbTxn::Faulted() {
  faulted_ = true;
  storage_->MarkDamaged();
  return RM_IO_ERROR;
}

void LmdbTxn::Drop() {
  if (!write_) {
    for (LmdbCursor& c : cursors_) {
      if (c.handle != nullptr) mdb_cursor_close(c.handle);
      c.handle = nullptr;
    }
  }
  if (handle != nullptr) mdb_txn_abort(handle);
  Ended();
}

int16_t LmdbTxn::Get(TableId table, Bytes key, Bytes* value) {
  if (faulted_ || !storage_->HasTable(table)) return RM_IO_ERROR;
  MDB_val k = ToVal(key);
  MDB_val v{};
  const MDB_dbi dbi = storage_->dbi(table);
  const int rc = Guarded([&] { return mdb_get(handle, dbi, &k, &v); });
  if (rc == kPageFault) return Faulted();
  if (rc == 0 && !bounds_.Holds(v)) return RM_IO_ERROR;
  if (rc == 0) *value = ToBytes(v);
  return TranslateLmdbError(rc);
}

// Opening or renewing a cursor looks the table up in the main database
// when the transaction has not used it yet: it reads pages.
int16_t LmdbTxn::Cursor(TableId table, StorageCursor** cursor) {
  if (faulted_ || !storage_->HasTable(table) || table >= kMaxTables) return RM_IO_ERROR;
  LmdbCursor& c = cursors_[table];
  int rc = 0;
  if (c.handle == nullptr) {
    const MDB_dbi dbi = storage_->dbi(table);
    MDB_cursor* opened = nullptr;
    rc = Guarded([&] { return mdb_cursor_open(handle, dbi, &opened); });
    if (rc == 0) c.handle = opened;
  } else if (!write_ && !renewed_[table]) {
    rc = Guarded([&] { return mdb_cursor_renew(handle, c.handle); });
  }
  if (rc == kPageFault) return Faulted();
  if (rc != 0) return TranslateLmdbError(rc);
  renewed_[table] = true;
  c.txn = this;
  c.table = table;
  *cursor = &c;
  return RM_OK;
}

// A read transaction's count is its snapshot's: the same snapshot counted
// again (a count before a deletion and another after the one before it)
// answers what was counted.
int16_t LmdbTxn::Count(TableId table, uint64_t* entries) {
  if (faulted_ || !storage_->HasTable(table)) return RM_IO_ERROR;
  const uint64_t snapshot = write_ ? 0 : mdb_txn_id(handle);
  if (!write_ && entries_counted_ && snapshot == entries_snapshot_ && table == entries_table_) {
    *entries = entries_;
    return RM_OK;
  }
  MDB_stat st;
  const MDB_dbi dbi = storage_->dbi(table);
  const int rc = Guarded([&] { return mdb_stat(handle, dbi, &st); });
  if (rc == kPageFault) return Faulted();
  if (rc == 0) *entries = st.ms_entries;
  if (rc == 0 && !write_) {
    entries_counted_ = true;
    entries_snapshot_ = snapshot;
    entries_table_ = table;
    entries_ = st.ms_entries;
  }
  return TranslateLmdbError(rc);
}

// Pages past the two meta pages that no tree uses: the free list's reusable
// pages, counted from the trees' page totals.
int16_t LmdbTxn::FreePages(int64_t* pages) {
  if (faulted_) return RM_IO_ERROR;
  MDB_envinfo info;
  int rc = GuardedEnvInfo(storage_->env(), &info);
  if (rc != 0) return TranslateLmdbError(rc);
  // A read transaction counts from its snapshot's trees and the newest
  // commit's last page: with both as at the last count, so is the count
  // (a count before a deletion and another after the one before it read
  // the same commit).
  const uint64_t snapshot = write_ ? 0 : mdb_txn_id(handle);
  if (!write_ && counted_ && snapshot == counted_snapshot_ &&
      info.me_last_txnid == counted_newest_) {
    *pages = counted_free_;
    return RM_OK;
  }
  int64_t used = 2;
  int16_t status = RM_OK;
  if (write_) {
    // A write transaction keeps the totals of the tables it changed to
    // itself until it commits: they are asked of LMDB table by table.
    for (MDB_dbi dbi : storage_->dbis()) {
      if (status == RM_OK) status = AddTreePages(dbi, &used);
    }
  } else {
    status = AddRecordedPages(&used);
  }
  for (MDB_dbi dbi : {MDB_dbi{0}, MDB_dbi{1}}) {  // the free-page tree, the main tree
    if (status == RM_OK) status = AddTreePages(dbi, &used);
  }
  if (status != RM_OK) return status;
  const int64_t total = static_cast<int64_t>(info.me_last_pgno) + 1;
  *pages = total > used ? total - used : 0;
  if (!write_) {
    counted_ = true;
    counted_snapshot_ = snapshot;
    counted_newest_ = info.me_last_txnid;
    counted_free_ = *pages;
  }
  return RM_OK;
}

// Adds a page count of a tree record to `used` (not negative): a damaged
// record may state any count (one stated about 2^63 pages, and the free
// pages of the statistics overflowed), so the sum stops at the largest.
namespace {
void AddCount(uint64_t count, int64_t* used) {
  const auto room = static_cast<uint64_t>(INT64_MAX - *used);
  *used = count >= room ? INT64_MAX : *used + static_cast<int64_t>(count);
}
}  // namespace

// Adds one tree's pages as LMDB counts them; a tree LMDB cannot stat
// adds none.
int16_t LmdbTxn::AddTreePages(MDB_dbi dbi, int64_t* used) {
  MDB_stat st;
  const int got = Guarded([&] { return mdb_stat(handle, dbi, &st); });
  if (got == kPageFault) return Faulted();
  if (got == 0) {
    for (uint64_t count : {st.ms_branch_pages, st.ms_leaf_pages, st.ms_overflow_pages})
      AddCount(count, used);
  }
  return RM_OK;
}

// A read transaction sees the tables as the main tree records them, and
// reads every record in one walk of it, guarded as one call: asking LMDB
// table by table would first search the main tree for each table this
// transaction has not used.
int16_t LmdbTxn::AddRecordedPages(int64_t* used) {
  MDB_cursor* walk = nullptr;
  int rc = Guarded([&] { return mdb_cursor_open(handle, storage_->dbi(kRootTable), &walk); });
  bool outside = false;
  int64_t pages = 0;
  if (rc == 0) {
    rc = Guarded([&] {
      MDB_val key{}, value{};
      int got = mdb_cursor_get(walk, &key, &value, MDB_FIRST);
      for (; got == 0; got = mdb_cursor_get(walk, &key, &value, MDB_NEXT)) {
        if (!bounds_.Holds(key) || !bounds_.Holds(value)) {
          outside = true;
          break;
        }
        if (value.mv_size != sizeof(TreeRecord) || !NamesTable(ToBytes(key))) continue;
        TreeRecord tree;
        std::memcpy(&tree, value.mv_data, sizeof tree);
        for (uint64_t count : {tree.branch_pages, tree.leaf_pages, tree.overflow_pages})
          AddCount(count, &pages);
      }
      return got;
    });
  }
  if (walk != nullptr) mdb_cursor_close(walk);
  if (rc == kPageFault) return Faulted();
  if (outside) return RM_IO_ERROR;
  if (rc != MDB_NOTFOUND) return TranslateLmdbError(rc);
  AddCount(static_cast<uint64_t>(pages), used);
  return RM_OK;
}

bool LmdbTxn::NamesTable(Bytes key) const {
  const TableName* names = storage_->table_names();
  for (size_t t = 0; t < storage_->dbis().size(); ++t) {
    if (names[t].size == key.size && std::memcmp(names[t].data, key.data, key.size) == 0) {
      return true;
    }
  }
  return false;
}

int16_t LmdbTxn::Put(TableId table, Bytes key, Bytes value) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  if (faulted_ || !storage_->HasTable(table)) return RM_IO_ERROR;
  if (int16_t s = CheckPages(table, key, Change{false, value.size}); s != RM_OK) return s;
  MDB_val k = ToVal(key);
  MDB_val v = ToVal(value);
  const MDB_dbi dbi = storage_->dbi(table);
  const int rc = Guarded([&] { return mdb_put(handle, dbi, &k, &v, 0); });
  wrote_ = wrote_ || rc == 0;
  return rc == kPageFault ? Faulted() : TranslateLmdbError(rc);
}

// Logged as a Put: replayed, it stores the same entry.
int16_t LmdbTxn::PutThrough(LmdbCursor* cursor, Bytes key, Bytes value) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  if (faulted_ || cursor->handle == nullptr) return RM_IO_ERROR;
  if (int16_t s = CheckPages(cursor->table, key, Change{false, value.size}); s != RM_OK) return s;
  MDB_val k = ToVal(key);
  MDB_val v = ToVal(value);
  MDB_cursor* handle_of = cursor->handle;
  const int rc = Guarded([&] { return mdb_cursor_put(handle_of, &k, &v, 0); });
  wrote_ = wrote_ || rc == 0;
  return rc == kPageFault ? Faulted() : TranslateLmdbError(rc);
}

int16_t LmdbTxn::Del(TableId table, Bytes key) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  if (faulted_ || !storage_->HasTable(table)) return RM_IO_ERROR;
  if (int16_t s = CheckPages(table, key, Change{true, 0}); s != RM_OK) return s;
  MDB_val k = ToVal(key);
  const MDB_dbi dbi = storage_->dbi(table);
  const int rc = Guarded([&] { return mdb_del(handle, dbi, &k, nullptr); });
  wrote_ = wrote_ || rc == 0;
  return rc == kPageFault ? Faulted() : TranslateLmdbError(rc);
}

int16_t LmdbTxn::CheckPages(TableId table, Bytes key, Change change) {
  const size_t page_size = storage_->map_page_size();
  // Pages that cannot be checked are not changed: LMDB would follow a
  // damaged one wherever it leads, with a writable map past the map's end
  // (map_bounds.h).
  if (bounds_.start == 0 || page_size == 0) return RM_IO_ERROR;
  if (!roots_read_) {
    if (reached_ == nullptr) reached_.reset(new (std::nothrow) ReachedPages);
    if (reached_ != nullptr) ResetReached(reached_.get());
    MappedPages* map = &pages_;
    *map = MappedPages{reinterpret_cast<const uint8_t*>(bounds_.start),
                       (bounds_.end - bounds_.start) / page_size, page_size};
    const TableName* names = storage_->table_names();
    const size_t count = storage_->dbis().size();
    uint64_t* free_root = &free_root_;
    uint64_t* roots = roots_.data();
    const int rc = Guarded([&] {
      return FindRoots(map, names, count, free_root, roots) && CheckFreeTree(*map, *free_root) ? 0
                                                                                               : 1;
    });
    if (rc != 0) {
      storage_->MarkDamaged();
      return RM_IO_ERROR;
    }
    roots_read_ = true;
  }
  // The main tree was checked whole.
  if (table == kRootTable || table >= kMaxTables) return RM_OK;
  const uint64_t root = roots_[table];
  const MappedPages& map = pages_;
  ReachedPages* reached = reached_.get();
  const int rc =
      Guarded([&] { return CheckPath(map, root, key.data, key.size, change, reached) ? 0 : 1; });
  if (rc == 0) return RM_OK;
  storage_->MarkDamaged();
  return RM_IO_ERROR;
}

int16_t LmdbTxn::CheckMiss(TableId table, Bytes key) {
  const size_t page_size = storage_->map_page_size();
  if (faulted_) return RM_IO_ERROR;
  if (bounds_.start == 0 || page_size == 0 || table == kRootTable || table >= kMaxTables ||
      handle == nullptr || key.size == 0) {
    return RM_OK;
  }
  // A reader checks its own snapshot: a newer commit may lie past the map
  // it has. A write transaction checks the newest commit, whose pages it
  // has not changed (page_check.h). A snapshot's roots never change, so
  // they are read once for each snapshot and map (a reader's transaction
  // object is renewed call after call on one snapshot while nothing
  // commits); a snapshot no meta page holds any more is not checked.
  const uint64_t snapshot = mdb_txn_id(handle);
  MissRoots& known = miss_roots_;
  const bool read =
      known.snapshot == snapshot && known.start == bounds_.start && known.end == bounds_.end;
  if (!read) {
    known = MissRoots{};
    known.pages = MappedPages{reinterpret_cast<const uint8_t*>(bounds_.start),
                              (bounds_.end - bounds_.start) / page_size, page_size};
  }
  const TableName* names = storage_->table_names();
  const size_t count = storage_->dbis().size();
  const int rc = Guarded([&] {
    if (!read && !FindRoots(&known.pages, names, count, &known.free_root, known.roots.data(),
                            write_ ? 0 : snapshot)) {
      return 1;
    }
    return CheckSearch(known.pages, known.roots[table], key.data, key.size) ? 0 : 1;
  });
  if (!read && rc == 0) {
    known.snapshot = snapshot;
    known.start = bounds_.start;
    known.end = bounds_.end;
  }
  if (rc == 0) return RM_OK;
  // Two commits since the reader's own may have written over its meta page
  // while it was read, and named pages past this reader's map: then the
  // check tells nothing.
  const MappedPages whole{reinterpret_cast<const uint8_t*>(bounds_.start),
                          (bounds_.end - bounds_.start) / page_size, page_size};
  if (!write_ && Guarded([&] { return HoldsSnapshot(whole, snapshot) ? 0 : 1; }) == 1) {
    known = MissRoots{};
    return RM_OK;
  }
  storage_->MarkDamaged();
  return RM_IO_ERROR;
}

int16_t LmdbReader::Begin(StorageTxn** txn) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    lock_ = std::shared_lock<std::shared_mutex>(storage_->map_lock());
    if (storage_->unusable()) {
      lock_.unlock();
      return RM_IO_ERROR;
    }
    MapBounds bounds;
    const int rc = storage_->BeginGuarded(false, &txn_.handle, &bounds);
    if (rc == 0) {
      txn_.Renewed(bounds);
      *txn = &txn_;
      return RM_OK;
    }
    if (rc == kPageFault) {
      // A read transaction may still be let go of after a fault.
      storage_->MarkDamaged();
      txn_.Drop();
      lock_.unlock();
      return RM_IO_ERROR;
    }
    // A failed renewal leaves the handle finished; start over with a new one.
    txn_.Drop();
    lock_.unlock();
    if (rc == MDB_MAP_RESIZED) {
      if (storage_->AdoptMapSize() != RM_OK) return RM_IO_ERROR;
    } else if (rc == MDB_READERS_FULL) {
      int dead = 0;
      if (mdb_reader_check(storage_->env(), &dead) != 0) return RM_IO_ERROR;
      // Every reader slot of the file is held by a live open.
      if (dead == 0) return RM_MAX_OPEN_FILES;
    } else {
      return TranslateLmdbError(rc);
    }
  }
  return RM_IO_ERROR;
}

}  // namespace lmdb
}  // namespace recfile
