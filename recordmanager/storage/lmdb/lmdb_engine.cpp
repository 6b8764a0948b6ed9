// lmdb_engine.cpp - the LMDB engine: opening and creating record files,
// and one open's reads and changes.
//
// Every open of one file in a process shares one LMDB environment
// (open_files.h): LMDB's locks break when one process opens a file twice.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "companion_files.h"
#include "create_lmdb_file.h"
#include "engines.h"
#include "file_checker.h"
#include "file_errors.h"
#include "lmdb_storage.h"
#include "lmdb_transaction.h"
#include "open_files.h"
#include "record_tables.h"
#include "writer_wait.h"

namespace recfile {

namespace {

constexpr int kOpenAttempts = 3;

class LmdbStoredFile final : public StoredFile {
 public:
  LmdbStoredFile(SharedFile* file, const FileShape& shape, int lock_fd, bool read_only)
      : file_(file),
        shape_(shape),
        reader_(file->storage().NewReader()),
        lock_fd_(lock_fd),
        read_only_(read_only) {}

  ~LmdbStoredFile() override {
    reader_.reset();
    ReleaseSharedFile(file_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (record_lock_fd_ >= 0) ::close(record_lock_fd_);  // lets go of its locks
  }
  LmdbStoredFile(const LmdbStoredFile&) = delete;
  LmdbStoredFile& operator=(const LmdbStoredFile&) = delete;

  int16_t BeginRead(RecordView** view) override {
    StorageTxn* txn = nullptr;
    const int16_t status = reader_->Begin(&txn);
    if (status != RM_OK) return status;
    tables_.Reset(txn, &shape_, file_->counters_table());
    *view = &tables_;
    return RM_OK;
  }

  void EndRead() override {
    if (held_read_.owns_lock()) {
      held_read_.unlock();
    } else {
      reader_->End();
    }
  }

  int16_t Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) override {
    if (read_only_) return RM_OPERATION_NOT_ALLOWED;
    if (!file_->writer().Lock(ChangeWait())) return RM_FILE_LOCKED;
    const int16_t status = file_->storage().Write(KindOf(kind), [&](StorageTxn& txn) -> int16_t {
      const int16_t resolved = ResolvePending(txn);
      if (resolved != RM_OK) return resolved;
      tables_.Reset(&txn, &shape_, file_->counters_table());
      return change(tables_);
    });
    file_->writer().Unlock();
    return status;
  }

  int16_t WriteIn(Transaction& txn, ChangeKind kind,
                  FunctionRef<int16_t(Change&)> change) override {
    if (read_only_) return RM_OPERATION_NOT_ALLOWED;
    auto* mine = dynamic_cast<LmdbTransaction*>(&txn);
    if (mine == nullptr) return RM_TRANSACTION_ERROR;
    HeldFile* held = nullptr;
    const int16_t status = mine->Join(file_, &held);
    if (status != RM_OK) return status;
    return mine->Run(held, KindOf(kind), [&](StorageTxn& t) -> int16_t {
      tables_.Reset(&t, &shape_, file_->counters_table());
      return change(tables_);
    });
  }

  int16_t BeginReadIn(Transaction& txn, RecordView** view) override {
    auto* mine = dynamic_cast<LmdbTransaction*>(&txn);
    HeldFile* held = mine != nullptr ? mine->Find(file_) : nullptr;
    if (held == nullptr) return BeginRead(view);
    // The transaction's own LMDB transaction, under the map lock as every
    // use of a transaction is.
    auto& storage = static_cast<lmdb::LmdbStorage&>(file_->storage());
    held_read_ = std::shared_lock<std::shared_mutex>(storage.map_lock());
    if (storage.unusable()) {
      held_read_.unlock();
      return RM_IO_ERROR;
    }
    held->txn->Began(storage.Bounds(true));
    tables_.Reset(held->txn.get(), &shape_, file_->counters_table());
    *view = &tables_;
    return RM_OK;
  }

  // Whatever a killed commit left beside the file is resolved before the
  // open is used, so that it reads the transaction whole.
  void ResolveLogAtOpen() {
    if (read_only_ || !file_->writable()) return;
    StorageTxn* txn = nullptr;
    if (reader_->Begin(&txn) != RM_OK) return;
    const bool log = MayHoldLog(*txn);
    reader_->End();
    // A writer held by someone else resolves the log itself before it
    // writes; an open does not wait for it.
    if (!log || !file_->writer().Lock(std::chrono::milliseconds(0))) return;
    // On failure the first change answers for it.
    static_cast<void>(
        file_->storage().Write(WriteKind::kFrees, [](StorageTxn& t) { return ResolvePending(t); }));
    file_->writer().Unlock();
  }

  int16_t Close() override {
    if (file_->unsynced() && file_->writable() && !read_only_) return file_->storage().Sync();
    return RM_OK;
  }

  int16_t Examine(CheckReport* report) override {
    StorageTxn* txn = nullptr;
    const int16_t status = reader_->Begin(&txn);
    if (status != RM_OK) return status;
    CheckRecordFile(shape_, file_->counters_table(), txn, report);
    reader_->End();
    return RM_OK;
  }

  // A copy of this engine's pages would carry whatever damage they hold,
  // and the storage library's own copy walks them unguarded: the record
  // layer copies the records instead (admin.cpp says why).
  int16_t CopyCompacted(const std::string&) override { return RM_INVALID_OPERATION; }

  void AbandonAfterFork() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    // The parent's record locks belong to the description both share:
    // closing the child's descriptor keeps them.
    if (record_lock_fd_ >= 0) ::close(record_lock_fd_);
    record_lock_fd_ = -1;
  }

  // Record locks are open file description locks on one byte per
  // position, past any length the file can reach, on a descriptor of this
  // open's own: other opens' descriptors conflict with it, its own locks
  // do not, and they go with the descriptor or the process.
  int16_t LockRecord(uint32_t position, bool wait) override {
    if (record_lock_fd_ < 0) {
      record_lock_fd_ = ::open(file_->path().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (record_lock_fd_ < 0) return read_only_ ? RM_OPERATION_NOT_ALLOWED : RM_IO_ERROR;
    }
    const auto deadline = std::chrono::steady_clock::now() + ChangeWait();
    std::chrono::microseconds pause(100);
    for (;;) {
      struct flock range = RecordRange(position, F_WRLCK);
      if (::fcntl(record_lock_fd_, F_OFD_SETLK, &range) == 0) return RM_OK;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EACCES) return RM_IO_ERROR;
      if (!wait || std::chrono::steady_clock::now() >= deadline) return RM_RECORD_LOCKED;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

  void UnlockRecord(uint32_t position) override {
    if (record_lock_fd_ < 0) return;
    struct flock range = RecordRange(position, F_UNLCK);
    while (::fcntl(record_lock_fd_, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
    }
  }

  int16_t CheckUnlocked(uint32_t position) override {
    const int fd = record_lock_fd_ >= 0 ? record_lock_fd_ : lock_fd_;
    if (fd < 0) return RM_OK;
    struct flock range = RecordRange(position, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return RM_OK;  // no locks on this file system
    return range.l_type == F_UNLCK ? RM_OK : RM_RECORD_LOCKED;
  }

 private:
  // Bytes 0 and 1 order map resizes and writers; records' locks start at
  // 2^40, beyond any file's length.
  static struct flock RecordRange(uint32_t position, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = (off_t{1} << 40) + static_cast<off_t>(position);
    range.l_len = 1;
    return range;
  }

  static WriteKind KindOf(ChangeKind kind) {
    return kind == ChangeKind::kFrees ? WriteKind::kFrees : WriteKind::kMayGrow;
  }

  SharedFile* file_;
  FileShape shape_;
  std::unique_ptr<StorageReader> reader_;
  // Held while a view reads through the thread's transaction.
  std::shared_lock<std::shared_mutex> held_read_;
  int lock_fd_;
  int record_lock_fd_ = -1;  // opened by the first record lock
  bool read_only_;
  RecordTables tables_;
};

class Lmdb final : public Engine {
 public:
  int16_t Create(const std::string& name, const std::string& definition, const FileShape& shape,
                 bool replace) override {
    return CreateLmdbRecordFile(name, definition, shape.keys, replace);
  }

  // The file is filled under its temporary name, by an exclusive open of
  // its own that is closed, with the lock file it made, before the rename.
  int16_t CreateFilled(const std::string& name, const std::string& definition,
                       const FileShape& shape, bool replace, ShapeOf shape_of,
                       FunctionRef<int16_t(Change&)> fill) override {
    return CreateLmdbRecordFile(
        name, definition, shape.keys, replace, [&](const std::string& temp) -> int16_t {
          std::unique_ptr<StoredFile> file;
          int16_t status = Open(temp, OpenMode::kExclusive, shape_of, &file);
          if (status == RM_OK) status = file->Write(ChangeKind::kMayGrow, fill);
          if (file != nullptr) {
            const int16_t closed = file->Close();
            if (status == RM_OK) status = closed;
            file.reset();
          }
          ::unlink((temp + "-lock").c_str());
          return status;
        });
  }

  int16_t BeginTransaction(std::unique_ptr<Transaction>* out) override {
    *out = std::make_unique<LmdbTransaction>();
    return RM_OK;
  }

  int16_t Open(const std::string& path, OpenMode mode, ShapeOf shape_of,
               std::unique_ptr<StoredFile>* out) override {
    const bool read_only = mode == OpenMode::kReadOnly;
    const int lock = mode == OpenMode::kExclusive ? LOCK_EX : LOCK_SH;
    const int16_t link = CheckDataFileLink(path);
    if (link != RM_OK) return link;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      // O_NONBLOCK: opening a FIFO or a device must not wait; a regular
      // file ignores the flag.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return OpenErrorStatus(errno);
      struct stat held;
      if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        ::close(fd);
        return RM_NOT_A_RECORD_FILE;
      }
      if (::flock(fd, lock | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? RM_FILE_LOCKED : RM_IO_ERROR;
      }
      // A create may have replaced the file between open and lock: lock
      // the file the name stands for now.
      struct stat named;
      if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
          named.st_ino != held.st_ino) {
        ::close(fd);
        continue;
      }
      const bool writable = ::access(path.c_str(), W_OK) == 0;
      if (!read_only && !writable) {
        ::close(fd);
        return RM_ACCESS_DENIED;
      }
      SharedFile* file = nullptr;
      FileShape shape;
      const FileIdentity id{static_cast<uint64_t>(held.st_dev), static_cast<uint64_t>(held.st_ino)};
      const int16_t status =
          AcquireSharedFile(path, id, writable, read_only, shape_of, &shape, &file);
      if (status != RM_OK) {
        ::close(fd);
        return status;
      }
      auto opened = std::make_unique<LmdbStoredFile>(file, shape, fd, read_only);
      opened->ResolveLogAtOpen();
      *out = std::move(opened);
      return RM_OK;
    }
    return RM_IO_ERROR;
  }
};

}  // namespace

Engine& LmdbEngine() {
  static Lmdb* engine = new Lmdb();  // never destroyed: opens may outlive static destruction
  return *engine;
}

}  // namespace recfile
