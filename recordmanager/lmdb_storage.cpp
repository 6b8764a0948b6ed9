// lmdb_storage.cpp - Storage on an LMDB environment.
//
// Threads: one environment serves every open of the file in this process
// (MDB_NOTLS, so a read transaction belongs to its reader, not to a
// thread). The map can only be resized while no transaction of this
// process is live, so every transaction runs under a shared hold of
// map_lock_ and a resize takes it exclusively.
#include "lmdb_storage.h"

#include <lmdb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "lmdb_errors.h"
#include "rmcall.h"

namespace recfile {

namespace {

// Address space, not disk: the file grows only as it is used.
// 16 GiB: room for large files without remapping, small enough that many
// open files fit in the address space (and that memory checkers can map it).
constexpr size_t kDefaultMapSize = size_t{16} << 30;
constexpr size_t kMinMapSize = size_t{1} << 20;
constexpr unsigned kMaxReaders = 1024;
constexpr size_t kMaxTables = 32;
constexpr int kMaxAttempts = 16;
// Room below which a failed write is taken for a full disk.
constexpr uint64_t kLowRoom = uint64_t{1} << 20;
// Room kept back for deletes: every change copies the pages it touches,
// so even a delete needs free pages, and the pages it frees can only be
// used again two commits later. Inserts and updates stop short of it.
constexpr uint64_t kReservedRoom = uint64_t{256} << 10;
// Pages are at most this large, so growth in pages times it never
// underestimates growth in bytes.
constexpr uint64_t kAssumedPageSize = 65536;

std::atomic<size_t> g_initial_map_size{kDefaultMapSize};

MDB_val ToVal(Bytes b) { return MDB_val{b.size, const_cast<uint8_t*>(b.data)}; }

Bytes ToBytes(const MDB_val& v) { return Bytes{static_cast<const uint8_t*>(v.mv_data), v.mv_size}; }

// Bytes the file may still grow by: the smaller of the disk's free space
// and what a file size limit leaves. UINT64_MAX when neither can be told.
uint64_t RoomToGrow(MDB_env* env) {
  uint64_t room = UINT64_MAX;
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) != 0) return room;
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) == 0) {
    const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    room = blocks * vfs.f_frsize;
  }
  struct rlimit limit;
  struct stat st;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      ::fstat(fd, &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t left = limit.rlim_cur > size ? limit.rlim_cur - size : 0;
    if (left < room) room = left;
  }
  return room;
}

// LMDB answers a write cut short by a full disk (or a file size limit)
// with EIO, like a failing disk. When there is no room left to grow the
// file, the cause was the room.
bool OutOfRoom(MDB_env* env) { return RoomToGrow(env) < kLowRoom; }

unsigned SyncFlags(SyncMode mode) {
  switch (mode) {
    case SyncMode::kNone:
      return MDB_NOSYNC;
    case SyncMode::kDataOnly:
      return MDB_NOMETASYNC;
    case SyncMode::kFull:
      break;
  }
  return 0;
}

class LmdbCursor final : public StorageCursor {
 public:
  MDB_cursor* handle = nullptr;

  int16_t Seek(Bytes key) override {
    key_ = ToVal(key);
    return Move(MDB_SET_RANGE);
  }
  int16_t First() override { return Move(MDB_FIRST); }
  int16_t Last() override { return Move(MDB_LAST); }
  int16_t Next() override { return Move(MDB_NEXT); }
  int16_t Prev() override { return Move(MDB_PREV); }
  Bytes key() const override { return ToBytes(key_); }
  Bytes value() const override { return ToBytes(value_); }

 private:
  int16_t Move(MDB_cursor_op op) { return TranslateLmdbError(mdb_cursor_get(handle, &key_, &value_, op)); }

  MDB_val key_{};
  MDB_val value_{};
};

class LmdbStorage;

// A transaction and its cursors, one per table. A read transaction's
// cursors are kept across resets and renewed on first use; a write
// transaction's cursors go with it.
class LmdbTxn final : public StorageTxn {
 public:
  LmdbTxn(const LmdbStorage* storage, bool write) : storage_(storage), write_(write) {}
  ~LmdbTxn() override { Drop(); }
  LmdbTxn(const LmdbTxn&) = delete;
  LmdbTxn& operator=(const LmdbTxn&) = delete;

  MDB_txn* handle = nullptr;

  // After a renewal: every kept cursor must be renewed before use.
  void Renewed() { renewed_.fill(false); }

  // Ends the transaction (aborting a live one) and closes its cursors.
  void Drop();
  // The write transaction was committed or aborted: its cursors are gone.
  void Ended() {
    handle = nullptr;
    for (LmdbCursor& c : cursors_) c.handle = nullptr;
  }

  int16_t Get(TableId table, Bytes key, Bytes* value) override;
  int16_t Cursor(TableId table, StorageCursor** cursor) override;
  int16_t Count(TableId table, uint64_t* entries) override;
  int16_t FreePages(int64_t* pages) override;
  int16_t Put(TableId table, Bytes key, Bytes value) override;
  int16_t Del(TableId table, Bytes key) override;

 private:
  const LmdbStorage* storage_;
  bool write_;
  std::array<LmdbCursor, kMaxTables> cursors_{};
  std::array<bool, kMaxTables> renewed_{};
};

class LmdbStorage final : public Storage {
 public:
  LmdbStorage(MDB_env* env, bool read_only) : env_(env), read_only_(read_only) {}
  ~LmdbStorage() override { mdb_env_close(env_); }
  LmdbStorage(const LmdbStorage&) = delete;
  LmdbStorage& operator=(const LmdbStorage&) = delete;

  int16_t OpenTables(const std::vector<std::string>& names, bool create);

  std::unique_ptr<StorageReader> NewReader() override;
  int16_t Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override;
  int16_t Sync() override { return TranslateLmdbError(mdb_env_sync(env_, 1)); }
  int16_t CopyCompacted(const std::string& destination) override;

  MDB_env* env() const { return env_; }
  bool HasTable(TableId t) const { return t < dbis_.size(); }
  MDB_dbi dbi(TableId t) const { return dbis_[t]; }
  const std::vector<MDB_dbi>& dbis() const { return dbis_; }
  std::shared_mutex& map_lock() { return map_lock_; }

  // True when an insert or update must stop to leave the reserved room:
  // the disk and the file's own free pages together hold less than it.
  bool RoomShort(LmdbTxn& txn) const;

  // Doubles the map after MDB_MAP_FULL.
  int16_t GrowMap();
  // Takes over the size another process grew the map to.
  int16_t AdoptMapSize();

 private:
  int16_t WriteOnce(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change);

  MDB_env* env_;
  bool read_only_;
  std::vector<MDB_dbi> dbis_;
  std::shared_mutex map_lock_;
  // The room to grow last measured, and the file's last page then.
  mutable std::atomic<uint64_t> room_seen_{0};
  mutable std::atomic<uint64_t> room_seen_at_{0};
};

class LmdbReader final : public StorageReader {
 public:
  explicit LmdbReader(LmdbStorage* storage) : storage_(storage), txn_(storage, false) {}
  ~LmdbReader() override {
    if (lock_.owns_lock()) End();
    std::shared_lock<std::shared_mutex> hold(storage_->map_lock());
    txn_.Drop();
  }
  LmdbReader(const LmdbReader&) = delete;
  LmdbReader& operator=(const LmdbReader&) = delete;

  int16_t Begin(StorageTxn** txn) override;
  void End() override {
    mdb_txn_reset(txn_.handle);
    lock_.unlock();
  }

 private:
  LmdbStorage* storage_;
  LmdbTxn txn_;
  std::shared_lock<std::shared_mutex> lock_;
};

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

int16_t LmdbStorage::OpenTables(const std::vector<std::string>& names, bool create) {
  if (names.size() > kMaxTables) return RM_IO_ERROR;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {  // another process grew the file past this map
    rc = mdb_env_set_mapsize(env_, 0);
    if (rc == 0) rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &txn);
  }
  if (rc != 0) return rc == MDB_MAP_RESIZED ? RM_IO_ERROR : TranslateLmdbError(rc);
  std::vector<MDB_dbi> dbis;
  for (const std::string& name : names) {
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, name.c_str(), create ? MDB_CREATE : 0, &dbi);
    if (rc != 0) break;
    dbis.push_back(dbi);
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? RM_NOT_A_RECORD_FILE : TranslateLmdbError(rc);
  }
  // Committing, even a read transaction, keeps the table handles open for
  // the environment's life.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return TranslateLmdbError(rc);
  dbis_ = std::move(dbis);
  return RM_OK;
}

std::unique_ptr<StorageReader> LmdbStorage::NewReader() { return std::make_unique<LmdbReader>(this); }

int16_t LmdbStorage::WriteOnce(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) {
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  LmdbTxn txn(this, true);
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn.handle);
  if (rc != 0) {
    txn.handle = nullptr;
    return TranslateLmdbError(rc);
  }
  int16_t status = kind == WriteKind::kMayGrow && RoomShort(txn) ? RM_DISK_FULL : RM_OK;
  if (status == RM_OK) status = change(txn);
  if (status == RM_IO_ERROR && OutOfRoom(env_)) status = RM_DISK_FULL;
  if (status != RM_OK) {
    mdb_txn_abort(txn.handle);
    txn.Ended();
    return status;
  }
  rc = mdb_txn_commit(txn.handle);  // frees the transaction, also on failure
  txn.Ended();
  status = TranslateLmdbError(rc);
  if (status == RM_IO_ERROR && OutOfRoom(env_)) status = RM_DISK_FULL;
  return status;
}

int16_t LmdbStorage::Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int16_t status = WriteOnce(kind, change);
    if (status == kStorageMapFull) {
      status = GrowMap();
    } else if (status == kStorageMapResized) {
      status = AdoptMapSize();
    } else {
      return status;
    }
    if (status != RM_OK) return status;
  }
  return RM_DISK_FULL;
}

bool LmdbStorage::RoomShort(LmdbTxn& txn) const {
  // The disk is asked again only once this file may have used half of the
  // room last seen beyond the reserve: most writes make no system call.
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != 0) return false;
  const uint64_t last_page = info.me_last_pgno;
  const uint64_t seen = room_seen_.load(std::memory_order_relaxed);
  const uint64_t seen_at = room_seen_at_.load(std::memory_order_relaxed);
  const uint64_t grown = last_page > seen_at ? (last_page - seen_at) * kAssumedPageSize : 0;
  if (seen > kReservedRoom && grown < (seen - kReservedRoom) / 2) return false;
  const uint64_t room = RoomToGrow(env_);
  room_seen_.store(room, std::memory_order_relaxed);
  room_seen_at_.store(last_page, std::memory_order_relaxed);
  if (room >= kReservedRoom) return false;
  int64_t free_pages = 0;
  MDB_stat st;
  if (txn.FreePages(&free_pages) != RM_OK || mdb_env_stat(env_, &st) != 0) return false;
  return room + static_cast<uint64_t>(free_pages) * st.ms_psize < kReservedRoom;
}

int16_t LmdbStorage::GrowMap() {
  std::unique_lock<std::shared_mutex> hold(map_lock_);
  MDB_envinfo info;
  int rc = mdb_env_info(env_, &info);
  if (rc == 0) rc = mdb_env_set_mapsize(env_, info.me_mapsize * 2);
  // Out of address space is as final as out of disk.
  return rc == 0 ? RM_OK : RM_DISK_FULL;
}

int16_t LmdbStorage::AdoptMapSize() {
  std::unique_lock<std::shared_mutex> hold(map_lock_);
  const int rc = mdb_env_set_mapsize(env_, 0);
  return rc == 0 ? RM_OK : RM_IO_ERROR;
}

int16_t LmdbStorage::CopyCompacted(const std::string& destination) {
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  const int rc = mdb_env_copy2(env_, destination.c_str(), MDB_CP_COMPACT);
  if (rc == EEXIST) return RM_FILE_EXISTS;
  return rc == 0 ? RM_OK : TranslateLmdbError(rc);
}

int16_t LmdbReader::Begin(StorageTxn** txn) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    lock_ = std::shared_lock<std::shared_mutex>(storage_->map_lock());
    int rc;
    if (txn_.handle != nullptr) {
      rc = mdb_txn_renew(txn_.handle);
    } else {
      rc = mdb_txn_begin(storage_->env(), nullptr, MDB_RDONLY, &txn_.handle);
      if (rc != 0) txn_.handle = nullptr;
    }
    if (rc == 0) {
      txn_.Renewed();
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
      if (mdb_reader_check(storage_->env(), &dead) != 0 || dead == 0) return RM_IO_ERROR;
    } else {
      return TranslateLmdbError(rc);
    }
  }
  return RM_IO_ERROR;
}

int16_t NewEnvironment(size_t map_size, size_t tables, MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return TranslateLmdbError(rc);
  rc = mdb_env_set_maxdbs(env, static_cast<MDB_dbi>(tables));
  if (rc == 0) rc = mdb_env_set_maxreaders(env, kMaxReaders);
  if (rc == 0) rc = mdb_env_set_mapsize(env, map_size);
  if (rc != 0) {
    mdb_env_close(env);
    return TranslateLmdbError(rc);
  }
  *out = env;
  return RM_OK;
}

// Opens an environment on `path`, reserving less address space when the
// process may not map the usual amount (an address space limit, a memory
// checker): LMDB grows the map later as the file needs it.
int16_t OpenEnvironment(const std::string& path, unsigned flags, size_t tables,
                        std::unique_ptr<LmdbStorage>* out, bool read_only) {
  size_t map_size = g_initial_map_size.load();
  for (;;) {
    MDB_env* env = nullptr;
    const int16_t status = NewEnvironment(map_size, tables, &env);
    if (status != RM_OK) return status;
    auto storage = std::make_unique<LmdbStorage>(env, read_only);
    const int rc = mdb_env_open(env, path.c_str(), flags, 0664);
    if (rc == 0) {
      *out = std::move(storage);
      return RM_OK;
    }
    if (rc != ENOMEM || map_size <= kMinMapSize) return TranslateLmdbError(rc);
    map_size /= 4;  // the failed environment closes with `storage`
  }
}

}  // namespace

int16_t OpenLmdbStorage(const std::string& path, const StorageOptions& options,
                        std::unique_ptr<Storage>* out) {
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | SyncFlags(options.sync);
  if (options.read_only) flags |= MDB_RDONLY;
  std::unique_ptr<LmdbStorage> storage;
  int16_t status = OpenEnvironment(path, flags, options.tables.size(), &storage, options.read_only);
  if (status != RM_OK) return status;
  // Clear the reader slots of processes that died holding them.
  int dead = 0;
  const int rc = mdb_reader_check(storage->env(), &dead);
  if (rc != 0) return TranslateLmdbError(rc);
  status = storage->OpenTables(options.tables, false);
  if (status != RM_OK) return status;
  *out = std::move(storage);
  return RM_OK;
}

int16_t CreateLmdbFile(const std::string& path, const std::vector<std::string>& tables,
                       FunctionRef<int16_t(StorageTxn&)> fill) {
  std::unique_ptr<LmdbStorage> storage;
  int16_t status =
      OpenEnvironment(path, MDB_NOSUBDIR | MDB_NOTLS | MDB_NOLOCK, tables.size(), &storage, false);
  if (status != RM_OK) return status;
  status = storage->OpenTables(tables, true);
  if (status == RM_OK) status = storage->Write(WriteKind::kMayGrow, fill);
  if (status == RM_OK) status = storage->Sync();
  return status;
}

void SetInitialMapSizeForTesting(size_t bytes) {
  g_initial_map_size.store(bytes == 0 ? kDefaultMapSize : bytes);
}

}  // namespace recfile
