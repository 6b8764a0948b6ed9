// store_files.h - where a kind of store keeps its files: the names, who
// holds each file open, its writers' gate and its record locks.
//
// The table engine (table_engine.h) is one Engine over any StoreFiles:
// local files holding LMDB stores (storage/lmdb/), files in this process's
// memory (storage/memory/), or either of them wrapped to fail on purpose
// (storage/faulty/). Everything the engine needs of the place a file lives,
// and not of the ordered store inside it, is here.
//
// Every call answers an RM_* status (rmcall.h), as Engine's calls do.
#ifndef RECFILE_STORAGE_STORE_STORE_FILES_H
#define RECFILE_STORAGE_STORE_STORE_FILES_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "function_ref.h"
#include "store.h"

namespace recfile {

// Who a file is, whatever name it was reached by: a process keeps one
// open store per file (LMDB's locks break when one process opens a file
// twice), found again by this.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

// The right to change a file, held by one change at a time or by one
// transaction from its first change of the file until it ends, by any
// thread of any process sharing the file. A store's own writer lock
// cannot be waited for with a bound, and a transaction holds the writer
// across calls.
class WriterGate {
 public:
  virtual ~WriterGate() = default;
  // False when the writer was not free within `wait` (at once with zero).
  // REQUIRES: the calling thread does not hold it already.
  virtual bool Lock(std::chrono::milliseconds wait) = 0;
  // Only by the thread that locked it.
  virtual void Unlock() = 0;
};

// One open's hold on a file: kept from the open until the open ends, it
// keeps a create from replacing the file meanwhile and carries the open's
// record locks.
class FileHold {
 public:
  virtual ~FileHold() = default;
  // Takes the lock on `position` for this hold (holding it already is no
  // error). When another hold has it: RM_RECORD_LOCKED at once, or with
  // `wait` after waiting up to `bound` for it.
  virtual int16_t LockRecord(uint32_t position, bool wait, std::chrono::milliseconds bound) = 0;
  virtual void UnlockRecord(uint32_t position) = 0;
  // RM_RECORD_LOCKED when another hold has a lock on `position`.
  virtual int16_t CheckUnlocked(uint32_t position) = 0;
  // In a forked child: lets go of what the parent's hold keeps in this
  // process without touching what the parent still holds.
  virtual void AbandonAfterFork() = 0;
};

// What Hold learned of the file it holds.
struct HeldFileInfo {
  FileIdentity id;
  bool writable = false;  // this process may change the file
};

class StoreFiles {
 public:
  virtual ~StoreFiles() = default;

  // Takes an open's hold on the file `name`: beside other shared and
  // read-only holds, or with `mode` kExclusive alone. RM_FILE_NOT_FOUND,
  // RM_FILE_LOCKED, RM_ACCESS_DENIED (a change asked of a file this process
  // may not write), RM_NOT_A_RECORD_FILE (no file of this kind),
  // RM_INVALID_FILENAME, RM_IO_ERROR.
  virtual int16_t Hold(const std::string& name, OpenMode mode, HeldFileInfo* info,
                       std::unique_ptr<FileHold>* out) = 0;

  // Reads the entries `keys` of table `table` of the file `name` without
  // opening it for use (nothing is made, not even a lock file) into
  // *values (empty for a missing entry). `sound` judges what was read: a
  // store that may be read while another process commits reads again what
  // `sound` refuses. RM_NOT_A_RECORD_FILE for a file that is no store (or
  // that `sound` refuses), RM_FILE_NOT_FOUND, RM_ACCESS_DENIED, RM_IO_ERROR.
  virtual int16_t Peek(const std::string& name, const std::string& table,
                       const std::vector<std::string>& keys,
                       FunctionRef<bool(const std::vector<std::string>&)> sound,
                       std::vector<std::string>* values) = 0;

  // Opens the store of a file Peek accepted, for use. The table engine
  // keeps at most one per file per process.
  virtual int16_t OpenStore(const std::string& name, const StorageOptions& options,
                            std::unique_ptr<Storage>* out) = 0;

  // The writers' gate of the file `name`; `writable` false when this
  // process cannot change it (the gate is then one of this process alone).
  virtual std::unique_ptr<WriterGate> NewGate(const std::string& name, bool writable) = 0;

  // Makes a new file under `name` holding the tables `tables`: `fill` runs
  // in the store's first write transaction, then `finish` on the whole new
  // file by a name of its own (the engine may open it there), and only
  // when both answered RM_OK does the file appear under `name`, atomically
  // replacing the one there with `replace`. Otherwise nothing is left.
  // RM_FILE_EXISTS without `replace`; RM_FILE_LOCKED when a hold keeps the
  // file to be replaced; RM_ACCESS_DENIED, RM_INVALID_FILENAME,
  // RM_DISK_FULL, RM_CREATE_IO_ERROR.
  virtual int16_t Create(const std::string& name, const std::vector<std::string>& tables,
                         bool replace, FunctionRef<int16_t(StorageTxn&)> fill,
                         FunctionRef<int16_t(const std::string& made)> finish) = 0;

  // A name of the file `name` that stays right whatever the process's
  // working folder (a transaction's log names its files by it); empty
  // when it cannot be told.
  virtual std::string LastingName(const std::string& name) = 0;

  // The identity of the file `name` stands for now; false when none.
  virtual bool IdentityOf(const std::string& name, FileIdentity* id) = 0;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_STORE_STORE_FILES_H
