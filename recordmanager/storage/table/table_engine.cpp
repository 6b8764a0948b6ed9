// table_engine.cpp - the table engine: opening and creating record files,
// and one open's reads and changes.
//
// Every open of one file in a process shares one store (open_files.h):
// LMDB's locks break when one process opens a file twice.
#include "table_engine.h"

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "file_checker.h"
#include "open_files.h"
#include "out_of_memory.h"
#include "pending_view.h"
#include "record_format.h"
#include "record_tables.h"
#include "table_transaction.h"
#include "writer_wait.h"

namespace recfile {

namespace {

class TableStoredFile final : public StoredFile {
 public:
  TableStoredFile(SharedFile* file, const FileShape& shape, std::unique_ptr<FileHold> hold,
                  bool read_only)
      : file_(file),
        shape_(shape),
        reader_(file->storage().NewReader()),
        hold_(std::move(hold)),
        read_only_(read_only) {}

  ~TableStoredFile() override {
    reader_.reset();
    ReleaseSharedFile(file_);
    hold_.reset();  // lets go of the file and its record locks
  }
  TableStoredFile(const TableStoredFile&) = delete;
  TableStoredFile& operator=(const TableStoredFile&) = delete;

  int16_t BeginRead(RecordView** view) override {
    StorageTxn* txn = nullptr;
    int16_t status = reader_->Begin(&txn);
    if (status != RM_OK) return status;
    // An open that cannot resolve a log reads through it (pending_view.h).
    if (read_only_ || !file_->writable()) {
      status = pending_.View(file_->files(), txn, &txn);
      if (status != RM_OK) {
        reader_->End();
        return status;
      }
    }
    tables_.Reset(txn, &shape_, file_->counters_table());
    *view = &tables_;
    return RM_OK;
  }

  void EndRead() override {
    if (held_read_ != nullptr) {
      held_read_->EndRead();
      held_read_ = nullptr;
    } else {
      reader_->End();
    }
  }

  int16_t Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) override {
    if (read_only_) return RM_OPERATION_NOT_ALLOWED;
    if (!file_->writer().Lock(ChangeWait())) return RM_FILE_LOCKED;
    // The store drops a write transaction that an exception leaves.
    uint64_t committed = 0;
    Counters after;
    bool after_known = false;
    const int16_t status = UnlessOutOfMemory([&] {
      return file_->storage().Write(KindOf(kind), [&](StorageTxn& txn) -> int16_t {
        committed = 0;
        const uint64_t serial = txn.Serial();
        const bool follows = FollowsResolved(serial);
        if (!follows) {
          const int16_t resolved = ResolvePending(file_->files(), txn);
          if (resolved != RM_OK) return resolved;
        }
        tables_.Reset(&txn, &shape_, file_->counters_table());
        // The file is as this process's last change left it, counters too.
        const Counters* known = follows ? file_->counters() : nullptr;
        tables_.KnowCounters(known);
        const int16_t changed = change(tables_);
        if (changed != RM_OK) return changed;
        if (txn.Wrote()) committed = serial;
        const Counters* left =
            tables_.saved_counters() != nullptr ? tables_.saved_counters() : known;
        after_known = left != nullptr;
        if (after_known) after = *left;
        return RM_OK;
      });
    });
    // The change leaves no log behind it, and its commit takes its number.
    if (status == RM_OK && committed != 0) {
      file_->set_resolved_serial(committed, after_known ? &after : nullptr);
    }
    file_->writer().Unlock();
    return status;
  }

  int16_t WriteIn(Transaction& txn, ChangeKind kind,
                  FunctionRef<int16_t(Change&)> change) override {
    if (read_only_) return RM_OPERATION_NOT_ALLOWED;
    auto* mine = dynamic_cast<TableTransaction*>(&txn);
    if (mine == nullptr || &mine->files() != &file_->files()) return RM_TRANSACTION_ERROR;
    return UnlessOutOfMemory([&] {
      HeldFile* held = nullptr;
      const int16_t status = mine->Join(file_, &held);
      if (status != RM_OK) return status;
      return mine->Run(held, KindOf(kind), [&](StorageTxn& t) -> int16_t {
        tables_.Reset(&t, &shape_, file_->counters_table());
        return change(tables_);
      });
    });
  }

  int16_t BeginReadIn(Transaction& txn, RecordView** view) override {
    auto* mine = dynamic_cast<TableTransaction*>(&txn);
    HeldFile* held = mine != nullptr ? mine->Find(file_) : nullptr;
    if (held == nullptr) return BeginRead(view);
    if (held->write == nullptr) return RM_IO_ERROR;
    StorageTxn* t = nullptr;
    const int16_t status = held->write->BeginRead(&t);
    if (status != RM_OK) return status;
    held_read_ = held->write.get();
    tables_.Reset(t, &shape_, file_->counters_table());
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
    StoreFiles& files = file_->files();
    static_cast<void>(file_->storage().Write(
        WriteKind::kFrees, [&files](StorageTxn& t) { return ResolvePending(files, t); }));
    file_->writer().Unlock();
  }

  int16_t Close() override {
    if (file_->unsynced() && file_->writable() && !read_only_) return file_->storage().Sync();
    return RM_OK;
  }

  // The file is checked as its readers see it, and a log it holds is
  // reported: the file is not whole until a writer has resolved it.
  int16_t Examine(CheckReport* report) override {
    StorageTxn* txn = nullptr;
    const int16_t status = reader_->Begin(&txn);
    if (status != RM_OK) return status;
    StorageTxn* view = txn;
    PendingLog log = PendingLog::kNone;
    const int16_t viewed = pending_.View(file_->files(), txn, &view, &log);
    CheckRecordFile(shape_, file_->counters_table(), view, report);
    reader_->End();
    const std::string& first = pending_.coordinator();
    if (viewed == RM_TRANSACTION_LOG_ERROR) {
      report->problems.push_back("holds the log of a transaction across files whose first file " +
                                 first + " cannot be read: changes answer 37 until it is back");
    } else if (viewed != RM_OK) {
      report->problems.push_back("holds a damaged log of a transaction across files");
    } else if (log == PendingLog::kDecided) {
      report->problems.push_back("a transaction across files decided in " + first +
                                 " is not yet made here: it is checked as made, and the next " +
                                 "open for writing makes it");
    } else if (log == PendingLog::kUndecided) {
      report->problems.push_back("holds the log of a transaction across files that " + first +
                                 " has not decided: it is checked without it, and the next " +
                                 "open for writing drops it unless it is decided by then");
    }
    report->consistent = report->consistent && report->problems.empty();
    return RM_OK;
  }

  // A copy of this engine's pages would carry whatever damage they hold,
  // and the storage library's own copy walks them unguarded: the record
  // layer copies the records instead (admin.cpp says why).
  int16_t CopyCompacted(const std::string&) override { return RM_INVALID_OPERATION; }

  void AbandonAfterFork() override { hold_->AbandonAfterFork(); }

  int16_t LockRecord(uint32_t position, bool wait) override {
    return hold_->LockRecord(position, wait, ChangeWait());
  }
  void UnlockRecord(uint32_t position) override { hold_->UnlockRecord(position); }
  int16_t CheckUnlocked(uint32_t position) override { return hold_->CheckUnlocked(position); }

 private:
  // Whether a write transaction numbered `serial` comes right after a
  // commit of this process's that left no log (SharedFile::
  // resolved_serial): no one has committed since, so the file holds no
  // log, and the look for one in the meta table is saved. Only logs of
  // transactions across files are ever left, each by a commit of its own,
  // which takes a number of its own.
  bool FollowsResolved(uint64_t serial) const {
    const uint64_t resolved = file_->resolved_serial();
    return serial != 0 && resolved != 0 && serial == resolved + 1;
  }

  static WriteKind KindOf(ChangeKind kind) {
    return kind == ChangeKind::kFrees ? WriteKind::kFrees : WriteKind::kMayGrow;
  }

  SharedFile* file_;
  FileShape shape_;
  std::unique_ptr<StorageReader> reader_;
  // The held write a view reads through, inside the thread's transaction.
  HeldWrite* held_read_ = nullptr;
  std::unique_ptr<FileHold> hold_;
  bool read_only_;
  // How a read that cannot resolve a log sees through it.
  PendingView pending_;
  RecordTables tables_;
};

// The entries a new file starts with: the format, the definition and
// zero counters.
int16_t FillNewFile(StorageTxn& txn, const std::string& definition, size_t keys) {
  const std::string marker = FormatMarker();
  std::vector<uint8_t> counters(CountersSize(keys));
  EncodeCounters(Counters{}, keys, counters.data());
  int16_t s = txn.Put(kMetaTable, BytesOf(kFormatKey), BytesOf(marker));
  if (s == RM_OK) s = txn.Put(kMetaTable, BytesOf(kDefinitionKey), BytesOf(definition));
  if (s == RM_OK) {
    s = txn.Put(CountersTable(kFormatVersion), BytesOf(kCountersKey),
                Bytes{counters.data(), counters.size()});
  }
  return s;
}

class TableEngine final : public Engine {
 public:
  explicit TableEngine(StoreFiles* files) : files_(files) {}

  int16_t Create(const std::string& name, const std::string& definition, const FileShape& shape,
                 bool replace) override {
    return files_->Create(
        name, TableNames(shape.keys), replace,
        [&](StorageTxn& txn) { return FillNewFile(txn, definition, shape.keys); },
        [](const std::string&) -> int16_t { return RM_OK; });
  }

  // The file is filled under the name it is made by, by an exclusive open
  // of its own that is closed before the file is put in place.
  int16_t CreateFilled(const std::string& name, const std::string& definition,
                       const FileShape& shape, bool replace, ShapeOf shape_of,
                       FunctionRef<int16_t(Change&)> fill) override {
    return files_->Create(
        name, TableNames(shape.keys), replace,
        [&](StorageTxn& txn) { return FillNewFile(txn, definition, shape.keys); },
        [&](const std::string& made) -> int16_t {
          std::unique_ptr<StoredFile> file;
          int16_t status = Open(made, OpenMode::kExclusive, shape_of, &file);
          if (status == RM_OK) status = file->Write(ChangeKind::kMayGrow, fill);
          if (file != nullptr) {
            const int16_t closed = file->Close();
            if (status == RM_OK) status = closed;
          }
          return status;
        });
  }

  int16_t BeginTransaction(std::unique_ptr<Transaction>* out) override {
    *out = std::make_unique<TableTransaction>(files_);
    return RM_OK;
  }

  int16_t Open(const std::string& name, OpenMode mode, ShapeOf shape_of,
               std::unique_ptr<StoredFile>* out) override {
    const bool read_only = mode == OpenMode::kReadOnly;
    HeldFileInfo info;
    std::unique_ptr<FileHold> hold;
    int16_t status = files_->Hold(name, mode, &info, &hold);
    if (status != RM_OK) return status;
    SharedFile* file = nullptr;
    FileShape shape;
    status = AcquireSharedFile(*files_, name, info.id, info.writable, read_only, shape_of, &shape,
                               &file);
    if (status != RM_OK) return status;
    auto opened = std::make_unique<TableStoredFile>(file, shape, std::move(hold), read_only);
    opened->ResolveLogAtOpen();
    *out = std::move(opened);
    return RM_OK;
  }

 private:
  StoreFiles* files_;
};

}  // namespace

std::unique_ptr<Engine> NewTableEngine(StoreFiles* files) {
  return std::make_unique<TableEngine>(files);
}

}  // namespace recfile
