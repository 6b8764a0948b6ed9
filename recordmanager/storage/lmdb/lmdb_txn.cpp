// lmdb_txn.cpp - transactions, cursors and reusable readers on LMDB.
#include <lmdb.h>

#include "lmdb_internal.h"
#include "rmcall.h"

namespace recfile {
namespace lmdb {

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
  if (!storage_->HasTable(table)) return RM_IO_ERROR;
  MDB_val k = ToVal(key);
  MDB_val v{};
  const int rc = mdb_get(handle, storage_->dbi(table), &k, &v);
  if (rc == 0 && !bounds_.Holds(v)) return RM_IO_ERROR;
  if (rc == 0) *value = ToBytes(v);
  return TranslateLmdbError(rc);
}

int16_t LmdbTxn::Cursor(TableId table, StorageCursor** cursor) {
  if (!storage_->HasTable(table) || table >= kMaxTables) return RM_IO_ERROR;
  LmdbCursor& c = cursors_[table];
  int rc = 0;
  if (c.handle == nullptr) {
    rc = mdb_cursor_open(handle, storage_->dbi(table), &c.handle);
    if (rc != 0) c.handle = nullptr;
  } else if (!write_ && !renewed_[table]) {
    rc = mdb_cursor_renew(handle, c.handle);
  }
  if (rc != 0) return TranslateLmdbError(rc);
  renewed_[table] = true;
  c.bounds = &bounds_;
  c.write = write_;
  *cursor = &c;
  return RM_OK;
}

int16_t LmdbTxn::Count(TableId table, uint64_t* entries) {
  if (!storage_->HasTable(table)) return RM_IO_ERROR;
  MDB_stat st;
  const int rc = mdb_stat(handle, storage_->dbi(table), &st);
  if (rc == 0) *entries = st.ms_entries;
  return TranslateLmdbError(rc);
}

// Pages past the two meta pages that no tree uses: the free list's reusable
// pages, counted from the trees' page totals.
int16_t LmdbTxn::FreePages(int64_t* pages) {
  MDB_envinfo info;
  int rc = mdb_env_info(storage_->env(), &info);
  if (rc != 0) return TranslateLmdbError(rc);
  int64_t used = 2;
  std::vector<MDB_dbi> trees = storage_->dbis();
  trees.push_back(0);  // the free-page tree
  trees.push_back(1);  // the main tree, which names the tables
  for (MDB_dbi dbi : trees) {
    MDB_stat st;
    if (mdb_stat(handle, dbi, &st) != 0) continue;
    used += static_cast<int64_t>(st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages);
  }
  const int64_t total = static_cast<int64_t>(info.me_last_pgno) + 1;
  *pages = total > used ? total - used : 0;
  return RM_OK;
}

int16_t LmdbTxn::Put(TableId table, Bytes key, Bytes value) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  if (!storage_->HasTable(table)) return RM_IO_ERROR;
  MDB_val k = ToVal(key);
  MDB_val v = ToVal(value);
  return TranslateLmdbError(mdb_put(handle, storage_->dbi(table), &k, &v, 0));
}

int16_t LmdbTxn::Del(TableId table, Bytes key) {
  if (!write_) return RM_OPERATION_NOT_ALLOWED;
  if (!storage_->HasTable(table)) return RM_IO_ERROR;
  MDB_val k = ToVal(key);
  return TranslateLmdbError(mdb_del(handle, storage_->dbi(table), &k, nullptr));
}

int16_t LmdbReader::Begin(StorageTxn** txn) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    lock_ = std::shared_lock<std::shared_mutex>(storage_->map_lock());
    if (storage_->map_lost()) {
      lock_.unlock();
      return RM_IO_ERROR;
    }
    int rc;
    if (txn_.handle != nullptr) {
      rc = mdb_txn_renew(txn_.handle);
    } else {
      rc = mdb_txn_begin(storage_->env(), nullptr, MDB_RDONLY, &txn_.handle);
      if (rc != 0) txn_.handle = nullptr;
    }
    if (rc == 0) {
      txn_.Renewed(storage_->Bounds(false));
      *txn = &txn_;
      return RM_OK;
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
