// store.h - an ordered store: named tables of byte-string keys in plain
// byte order, read through snapshots and changed by one atomic write
// transaction at a time.
//
// The table engine (storage/table/) keeps a record file's records and
// indexes in such tables (record_format.h) and implements the record-level
// Engine once over this interface; each store (storage/lmdb/ on local
// files, storage/memory/ in this process's memory) implements it in turn.
//
// Every call answers an RM_* status (rmcall.h). A missing key or an empty
// direction answers RM_KEY_NOT_FOUND; a store translates its own faults at
// this boundary (RM_IO_ERROR, RM_DISK_FULL, RM_ACCESS_DENIED, ...).
#ifndef RECFILE_STORAGE_STORE_STORE_H
#define RECFILE_STORAGE_STORE_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "function_ref.h"

namespace recfile {

// What a table hands out stays valid until the cursor moves or the
// transaction ends, whichever comes first.
inline Bytes BytesOf(const char* s) {
  return Bytes{reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s)};
}

// A table, by its index in StorageOptions::tables.
using TableId = uint16_t;

// The storage's root: a few small values that belong to the file as a
// whole, beside the tables (Get, Put and Del only). Every commit rewrites
// the root anyway to record where the tables now start, so a value kept
// there that changes with every commit costs no page of its own.
constexpr TableId kRootTable = 0xFFFF;

// A position in one table of one transaction.
class StorageCursor {
 public:
  virtual ~StorageCursor() = default;
  // Moves to the first entry whose key is >= key.
  virtual int16_t Seek(Bytes key) = 0;
  virtual int16_t First() = 0;
  virtual int16_t Last() = 0;
  // REQUIRES: the cursor is on an entry (the last move answered RM_OK).
  virtual int16_t Next() = 0;
  virtual int16_t Prev() = 0;
  // The entry the cursor is on. REQUIRES: the last move answered RM_OK.
  virtual Bytes key() const = 0;
  virtual Bytes value() const = 0;
  // Stores key and value as Txn::Put does, and leaves the cursor on the
  // entry. A cursor that stands near the key (after a Seek to it) finds
  // the place without a walk down the tree. In a read transaction it
  // answers RM_OPERATION_NOT_ALLOWED.
  virtual int16_t Put(Bytes key, Bytes value) = 0;
  // A Seek to `key` found no entry the caller looked for. A damaged file
  // can send a search astray without an error, so that a key that is
  // there reads as missing; a store that can tell checks the search's way
  // to `key` and answers RM_IO_ERROR when it went through a damaged page,
  // RM_OK otherwise (and where it cannot tell).
  virtual int16_t CheckMiss(Bytes key) {
    (void)key;
    return RM_OK;
  }
};

// A cursor that moves another store's cursor, for stores and transactions
// that wrap one and change only what a Put does (recording it, failing
// it).
class ForwardingCursor : public StorageCursor {
 public:
  StorageCursor* inner = nullptr;

  int16_t Seek(Bytes key) override { return inner->Seek(key); }
  int16_t First() override { return inner->First(); }
  int16_t Last() override { return inner->Last(); }
  int16_t Next() override { return inner->Next(); }
  int16_t Prev() override { return inner->Prev(); }
  Bytes key() const override { return inner->key(); }
  Bytes value() const override { return inner->value(); }
  int16_t CheckMiss(Bytes key) override { return inner->CheckMiss(key); }
};

// One transaction: a consistent snapshot for reading, and for a write
// transaction the changes it makes, all or nothing.
class StorageTxn {
 public:
  virtual ~StorageTxn() = default;
  virtual int16_t Get(TableId table, Bytes key, Bytes* value) = 0;
  // The transaction's cursor on a table, unpositioned on first use in this
  // transaction. Owned by the transaction.
  virtual int16_t Cursor(TableId table, StorageCursor** cursor) = 0;
  // Number of entries in a table, in constant time.
  virtual int16_t Count(TableId table, uint64_t* entries) = 0;
  // Pages of the file that hold no data and will be reused.
  virtual int16_t FreePages(int64_t* pages) = 0;
  // Writes. In a read transaction they answer RM_OPERATION_NOT_ALLOWED.
  virtual int16_t Put(TableId table, Bytes key, Bytes value) = 0;
  virtual int16_t Del(TableId table, Bytes key) = 0;

  // A write transaction's place in the file's history, where the store
  // numbers its commits: every commit that writes anything takes the next
  // number, by whichever process makes it, and a write transaction carries
  // the number its commit will take, one above the newest commit it sees.
  // 0 where the store does not number commits.
  virtual uint64_t Serial() const { return 0; }
  // Whether this write transaction has written anything yet (a Put or Del
  // that answered RM_OK), so that its commit takes its number.
  virtual bool Wrote() const { return false; }
};

// A transaction that reads through another store's transaction, for
// stores and transactions that wrap one and change what its writes and
// its cursors do (recording them, failing them).
class ForwardingTxn : public StorageTxn {
 public:
  StorageTxn* inner = nullptr;

  int16_t Get(TableId table, Bytes key, Bytes* value) override {
    return inner->Get(table, key, value);
  }
  int16_t Count(TableId table, uint64_t* entries) override { return inner->Count(table, entries); }
  int16_t FreePages(int64_t* pages) override { return inner->FreePages(pages); }
  uint64_t Serial() const override { return inner->Serial(); }
  bool Wrote() const override { return inner->Wrote(); }
};

// A reusable read transaction: cheap to begin again and again.
class StorageReader {
 public:
  virtual ~StorageReader() = default;
  // Starts a snapshot of the latest commit. Every Begin answering RM_OK
  // must be followed by End before the next Begin.
  virtual int16_t Begin(StorageTxn** txn) = 0;
  virtual void End() = 0;
};

enum class SyncMode : uint8_t {
  kFull,      // every commit is flushed before it is acknowledged
  kDataOnly,  // data flushed per commit, the commit record with the next one
  kNone,      // nothing flushed until Sync()
};

// What a write does to the file's size, so that a nearly full disk keeps
// room for the writes that make room.
enum class WriteKind : uint8_t {
  kMayGrow,  // inserts, updates: refused (RM_DISK_FULL) while room is short
  kFrees,    // deletes: always tried, using the room kept back for them
};

struct StorageOptions {
  bool read_only = false;
  // The open that sets the file up only reads (a check, a read-only open):
  // it must leave the file as it is, so unsynced pages are written one by
  // one rather than through a writable map, which grows the file to the
  // map's size.
  bool only_reading = false;
  SyncMode sync = SyncMode::kFull;
  std::vector<std::string> tables;  // opened (or created) once, by name
};

// A status no call of the table engine answers: the store must grow
// before the write fits (a map that ran full). Storage::Write grows and
// runs the change again by itself; a HeldWrite answers it, and the caller
// then ends the held write, calls Storage::Grow, begins again and makes
// its writes again.
constexpr int16_t kStoreFull = -1;

// A write transaction kept open across calls: one file's part in a
// transaction across calls (table_transaction.h). The caller holds the
// file's writer gate from Begin to the end. Destroying it drops every
// write not committed.
class HeldWrite {
 public:
  virtual ~HeldWrite() = default;
  // Runs `change` inside the transaction, as Storage::Write runs one in a
  // transaction of its own, but keeps it open. What `change` wrote stays
  // in the transaction even when it then answers a failure: undoing it is
  // the caller's (the table engine begins again and makes the earlier
  // writes again). kStoreFull: the transaction can no longer be used.
  virtual int16_t Run(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) = 0;
  // Keeps every write made; the transaction is over whatever this
  // answers. kStoreFull: nothing was kept, and the store must grow.
  virtual int16_t Commit() = 0;
  // Reads inside the transaction, seeing its writes, until EndRead (and
  // before the next Run or Commit).
  virtual int16_t BeginRead(StorageTxn** txn) = 0;
  virtual void EndRead() = 0;
};

// One open file. Safe to use from several threads; each thread uses its
// own reader.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::unique_ptr<StorageReader> NewReader() = 0;
  // Runs `change` in one write transaction and commits it before
  // returning. When `change` answers anything but RM_OK nothing of it is
  // kept and its status is answered. `change` may run more than once (after
  // the storage made room), so it must have no effect outside the
  // transaction.
  virtual int16_t Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) = 0;
  // Flushes every commit to stable storage.
  virtual int16_t Sync() = 0;
  // Begins a write transaction held across calls (HeldWrite). REQUIRES:
  // the caller holds the file's writer gate, and has no other held write
  // of this store.
  virtual int16_t BeginHeld(std::unique_ptr<HeldWrite>* out) = 0;
  // Makes room after kStoreFull, while no held write is open.
  virtual int16_t Grow() { return RM_DISK_FULL; }
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_STORE_STORE_H
