// lmdb_internal.h - the LMDB storage's own classes, shared by its sources
// (lmdb_*.cpp) and by nothing else.
//
// Threads: one environment serves every open of the file in this process
// (MDB_NOTLS, so a read transaction belongs to its reader, not to a
// thread). The map can only be resized while no transaction of this
// process is live, so every transaction runs under a shared hold of
// map_lock() and a resize takes it exclusively.
//
// Damaged pages: every LMDB call that reads pages runs under the guard of
// page_guard.h. A call that faulted answers RM_IO_ERROR, its transaction
// answers RM_IO_ERROR to everything after, and the storage is marked
// damaged: every later transaction of every open of the file in this
// process answers RM_IO_ERROR until the environment is closed.
#ifndef RECFILE_RECORDMANAGER_LMDB_INTERNAL_H
#define RECFILE_RECORDMANAGER_LMDB_INTERNAL_H

#include <lmdb.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "abandon.h"
#include "companion_files.h"
#include "lmdb_errors.h"
#include "map_bounds.h"
#include "page_check.h"
#include "page_guard.h"
#include "rmcall.h"
#include "store.h"

namespace recfile {
namespace lmdb {

constexpr size_t kMaxTables = 32;
// How often a call tries again after making room or following a resize.
constexpr int kMaxAttempts = 16;

inline MDB_val ToVal(Bytes b) { return MDB_val{b.size, const_cast<uint8_t*>(b.data)}; }

inline Bytes ToBytes(const MDB_val& v) {
  return Bytes{static_cast<const uint8_t*>(v.mv_data), v.mv_size};
}

// Room on the disk: see lmdb_room.cpp.
uint64_t RoomToGrow(MDB_env* env);
// A write failed with EIO because there was no room left (LMDB reports a
// write cut short by a full disk as EIO).
bool OutOfRoom(MDB_env* env);

// Whether the main tree of the commit a read transaction of `env` sees
// (`snapshot`, its id) is sound, checked whole with the meta page that
// names it (FindRoots, which looks `names` up on the way), before LMDB
// searches it for a table's name. True when the file cannot be mapped:
// the guard is then the only defence.
bool MainTreeSound(MDB_env* env, uint64_t snapshot, const TableName* names, size_t count);

class LmdbTxn;

class LmdbCursor final : public StorageCursor {
 public:
  MDB_cursor* handle = nullptr;
  LmdbTxn* txn = nullptr;  // the transaction it belongs to
  TableId table = 0;       // the table it walks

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
  int16_t Put(Bytes key, Bytes value) override;  // lmdb_txn.cpp
  int16_t CheckMiss(Bytes key) override;         // lmdb_txn.cpp

 private:
  int16_t Move(MDB_cursor_op op);  // lmdb_txn.cpp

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

  // After a renewal: every kept cursor must be renewed before use, and what
  // the transaction is handed must lie within `bounds`.
  void Renewed(const MapBounds& bounds) {
    renewed_.fill(false);
    bounds_ = bounds;
  }
  // A write transaction: what it may be handed. Its first change reads
  // the roots and starts the set of pages its changes reach anew.
  void Began(const MapBounds& bounds) {
    bounds_ = bounds;
    roots_read_ = false;
  }
  // A held write transaction's next step: what it may be handed now. The
  // pages its earlier steps reached stay reached, since LMDB goes on
  // working on its copies of them (page_check.h).
  void Rebound(const MapBounds& bounds) { bounds_ = bounds; }
  // A write transaction object used again for the next transaction, once
  // the last one ended (handle null): as newly made.
  void Reuse() {
    faulted_ = false;
    wrote_ = false;
  }

  // Ends the transaction (aborting a live one) and closes its cursors.
  void Drop();
  // An LMDB call of this transaction faulted on a damaged page: from now
  // on it answers RM_IO_ERROR to everything, and the storage is damaged.
  // Answers RM_IO_ERROR.
  int16_t Faulted();
  bool faulted() const { return faulted_; }
  // The bounds of what the transaction may be handed.
  const MapBounds& bounds() const { return bounds_; }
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
  // The committed path to `key` in `table` (page_check.h, CheckSearch), for
  // a search that missed: RM_IO_ERROR (the storage then damaged) when it is
  // not sound.
  int16_t CheckMiss(TableId table, Bytes key);
  // LMDB numbers its commits by transaction id; a commit with nothing
  // written keeps the last one.
  uint64_t Serial() const override { return write_ && handle != nullptr ? mdb_txn_id(handle) : 0; }
  bool Wrote() const override { return wrote_; }
  // Put through the table's cursor, which then stands on the entry.
  int16_t PutThrough(LmdbCursor* cursor, Bytes key, Bytes value);
  // Before a change of `key` in `table`: the committed pages the change
  // may copy, move or follow are checked (page_check.h), in either map
  // mode; with `removes` (a delete) also the neighbours it may merge
  // with. A page that is not sound answers RM_IO_ERROR and damages the
  // storage; LMDB was not called, so the transaction may still be
  // aborted.
  int16_t CheckPages(TableId table, Bytes key, Change change);

 private:
  // FreePages' sums of the tables' pages (lmdb_txn.cpp).
  int16_t AddTreePages(MDB_dbi dbi, int64_t* used);
  int16_t AddRecordedPages(int64_t* used);
  // Whether a main-tree key is the name of one of the file's tables.
  bool NamesTable(Bytes key) const;

  const LmdbStorage* storage_;
  bool write_;
  bool faulted_ = false;
  bool wrote_ = false;
  // What CheckPages read from the newest commit, once per transaction.
  bool roots_read_ = false;
  MappedPages pages_;
  uint64_t free_root_ = kNoPage;
  std::array<uint64_t, kMaxTables> roots_{};
  // The committed pages this transaction's changes reached (made at the
  // first check; without it every page is checked whole).
  std::unique_ptr<ReachedPages> reached_;
  // What CheckMiss read last, and for which snapshot and map.
  struct MissRoots {
    uint64_t snapshot = 0;
    uintptr_t start = 0;
    uintptr_t end = 0;
    MappedPages pages;
    uint64_t free_root = kNoPage;
    std::array<uint64_t, kMaxTables> roots{};
  };
  MissRoots miss_roots_;
  // A read transaction's last FreePages (once counted_): the snapshot and
  // the newest commit it counted from, and what it counted.
  bool counted_ = false;
  uint64_t counted_snapshot_ = 0;
  size_t counted_newest_ = 0;
  int64_t counted_free_ = 0;
  // A read transaction's last Count (once entries_counted_): the snapshot
  // and table it counted, and the entries.
  bool entries_counted_ = false;
  uint64_t entries_snapshot_ = 0;
  TableId entries_table_ = 0;
  uint64_t entries_ = 0;
  std::array<LmdbCursor, kMaxTables> cursors_{};
  std::array<bool, kMaxTables> renewed_{};
  MapBounds bounds_;
};

class LmdbStorage final : public Storage {
 public:
  LmdbStorage(MDB_env* env, bool read_only) : env_(env), read_only_(read_only) {}
  ~LmdbStorage() override {
    if (!abandoned_) ShortenAtLastClose();
    if (abandoned_) {
      LeaveAbandonedEnvironment(env_, map_start_, map_size_);
      lock_file_.Leave();
    } else {
      mdb_env_close(env_);
    }
  }
  LmdbStorage(const LmdbStorage&) = delete;
  LmdbStorage& operator=(const LmdbStorage&) = delete;

  int16_t OpenTables(const std::vector<std::string>& names, bool create);

  std::unique_ptr<StorageReader> NewReader() override;
  int16_t Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override;
  int16_t Sync() override;

  int16_t BeginHeld(std::unique_ptr<HeldWrite>* out) override;
  int16_t Grow() override { return GrowMap(); }

  // The steps of a held write (HeldWrite): begun, changed and ended in
  // steps rather than within one Write. The caller holds the file's
  // writer gate all along.
  int16_t BeginHeld(LmdbTxn* txn);
  // Runs `change` in the held transaction, as WriteOnce does in its own.
  // Answers kStorageMapFull when the map must grow: the held transaction
  // is then unusable and must be aborted first.
  int16_t RunHeld(LmdbTxn* txn, WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change);
  int16_t CommitHeld(LmdbTxn* txn);
  void AbortHeld(LmdbTxn* txn);

  MDB_env* env() const { return env_; }
  // Opened before the environment and closed after it.
  LockFileHold& lock_file() { return lock_file_; }
  // The root is there once the tables are open.
  bool HasTable(TableId t) const { return t < dbis_.size() || (t == kRootTable && !dbis_.empty()); }
  // The root is LMDB's main database, which names the tables.
  MDB_dbi dbi(TableId t) const { return t == kRootTable ? root_dbi_ : dbis_[t]; }
  const std::vector<MDB_dbi>& dbis() const { return dbis_; }
  // The tables' names, as the main tree keys them.
  const TableName* table_names() const { return table_names_.data(); }
  size_t map_page_size() const { return map_page_size_; }
  std::shared_mutex& map_lock() { return map_lock_; }

  // True when an insert or update must stop to leave the reserved room:
  // the disk and the file's own free pages together hold less than it.
  // `info` is what mdb_env_info told as the transaction began (null when
  // it could not tell: never short).
  bool RoomShort(LmdbTxn& txn, const MDB_envinfo* info) const;

  // With a writable map, commits store into mapped pages of a file as long
  // as the map, and a store into a page the full disk cannot back ends the
  // process with SIGBUS. The disk blocks of the whole map are therefore
  // allocated before any write and before the map grows (GrowMap); a disk
  // that cannot give them answers RM_DISK_FULL instead.
  void UseWritableMap(size_t page_size) {
    writable_map_ = true;
    page_size_ = page_size;
  }
  // Pages one change can add at most: every page on the path to the
  // changed entry copied and split, in every tree, with a new root, room
  // for a record's overflow pages and for the list of freed pages. It
  // follows the trees' depth, so a small file keeps little room ahead.
  uint64_t PagesOneChangeMayAdd(LmdbTxn& txn) const;
  // Keeps disk blocks allocated ahead of what a write of `kind` may store,
  // so that a disk another program fills still leaves room for deletes
  // (lmdb_room.cpp): for a change that may grow the file, what one change
  // adds and the room kept back for deletes (RM_DISK_FULL when the disk
  // cannot give them, kStoreFull when a writable map must grow first); a
  // delete uses what is kept.
  // `info` as for RoomShort; null answers RM_IO_ERROR.
  int16_t AllocateAhead(LmdbTxn& txn, WriteKind kind, const MDB_envinfo* info);
  // With a writable map: allocates the blocks of the map GrowMap is about
  // to make, `*size` bytes, or of a smaller one (in *size) when the disk
  // cannot give those. RM_DISK_FULL when it cannot give even that.
  int16_t AllocateGrownMap(const MDB_envinfo& info, size_t* size);
  // The bytes kept allocated past the pages in use for a change that may
  // grow the file: what one change adds and the deletes' reserve.
  uint64_t RoomKeptAhead(LmdbTxn& txn) const;
  // At the close, with a writable map: shortens the file to its pages and
  // the room kept ahead when no other process has it open, so that a
  // closed file takes about the disk its pages take (lmdb_storage.cpp).
  void ShortenAtLastClose();

  // Looks up where the map now lies; after the open and after each resize.
  void FindMap();
  // Looks for the map again when it is unknown, as a write is about to
  // change the file: RM_IO_ERROR when it still cannot be found, since no
  // change could be checked (map_bounds.h).
  int16_t FindUnknownMap();
  // The bounds for a transaction that has just begun.
  MapBounds Bounds(bool write) const;
  // Begins a transaction in *handle (a read transaction whose handle is
  // kept is renewed instead) and gives its bounds in *bounds, under one
  // guard: both read the newest meta page from the map, whose first pages
  // fault once another process has cut the file short. Answers LMDB's
  // code or kPageFault; *bounds are set only on 0. With `info_out`, what
  // mdb_env_info told is kept there too, and *have_info says whether it
  // told anything.
  int BeginGuarded(bool write, MDB_txn** handle, MapBounds* bounds, MDB_envinfo* info_out = nullptr,
                   bool* have_info = nullptr) const;

  // Doubles the map after MDB_MAP_FULL.
  int16_t GrowMap();
  // Takes over the size another process grew the map to.
  int16_t AdoptMapSize();
  // A failed resize leaves LMDB's environment without a map: any use of it
  // would read unmapped memory. From then on every call answers a status
  // until the file is closed. Read under a hold of map_lock(); set under an
  // exclusive one.
  bool map_lost() const { return map_lost_.load(std::memory_order_acquire); }
  // An LMDB call faulted on a damaged page, and LMDB's state is not to be
  // trusted: every later transaction answers RM_IO_ERROR until the file is
  // closed.
  void MarkDamaged() const { damaged_.store(true, std::memory_order_release); }
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // Whether the environment may still be used at all.
  bool unusable() const { return map_lost() || damaged(); }

 private:
  int16_t WriteOnce(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change);
  // The bounds of a transaction, from what mdb_env_info told as it began.
  MapBounds BoundsFrom(const MDB_envinfo& info, bool write) const;
  // A write transaction faulted: it is left unaborted, its writer lock let
  // go, and the storage damaged. Answers RM_IO_ERROR.
  int16_t AbandonWrite(LmdbTxn& txn);
  // Maps `size` bytes (0: the size the file's newest commit records).
  // REQUIRES: an exclusive hold of map_lock_.
  int16_t Remap(size_t size);

  // First, so that it ends last: the guard's handlers stay while the
  // environment may still be used.
  GuardUse guard_use_;
  MDB_env* env_;
  bool read_only_;
  std::vector<MDB_dbi> dbis_;
  std::vector<std::string> names_;
  std::array<TableName, kMaxTables> table_names_{};
  MDB_dbi root_dbi_ = 0;
  // A write transaction faulted and was left unaborted: the environment
  // is let go of without mdb_env_close.
  bool abandoned_ = false;
  LockFileHold lock_file_;
  std::shared_mutex map_lock_;
  // Where the map starts, its size and the file's page size; changed only
  // under an exclusive hold of map_lock_ (or before the storage is shared).
  uintptr_t map_start_ = 0;
  size_t map_size_ = 0;
  size_t map_page_size_ = 0;
  std::atomic<bool> map_lost_{false};
  mutable std::atomic<bool> damaged_{false};
  // This process's writers, one at a time (LMDB's writer lock orders them
  // too): a writer waiting here sees the damage a faulted writer before it
  // found, before LMDB reuses that writer's transaction.
  std::mutex writer_mutex_;
  // The transaction object of Write, under writer_mutex_: made once, since
  // making one with its cursors cost more than many a change.
  LmdbTxn write_txn_{this, true};
  // The room to grow last measured, and the file's last page then.
  mutable std::atomic<uint64_t> room_seen_{0};
  mutable std::atomic<uint64_t> room_seen_at_{0};
  bool writable_map_ = false;
  size_t page_size_ = 0;
  // Blocks allocated so far, from the file's start, under allocation_mutex_.
  std::mutex allocation_mutex_;
  uint64_t allocated_to_ = 0;
  uint64_t ahead_ = 0;  // the bytes one change may add, as last measured
  // False once the file system refused to allocate blocks ahead without a
  // writable map: pages are then written as they come, as they always
  // could be, and the writes answer for a full disk.
  bool allocates_ = true;
};

class LmdbReader final : public StorageReader {
 public:
  explicit LmdbReader(LmdbStorage* storage) : storage_(storage), txn_(storage, false) {}
  ~LmdbReader() override {
    if (lock_.owns_lock()) End();
    // Even after a fault: aborting a read transaction only frees its slot.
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

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_LMDB_INTERNAL_H
