// memory_file.cpp - one open of an in-memory file: snapshots, changes and
// the file-wide services.
#include "memory_file.h"

#include <utility>

#include "wait_graph.h"
#include "writer_wait.h"

namespace recfile {
namespace memory {

namespace {

// A snapshot: it holds the state it began on, which nobody changes.
class MemView final : public RecordView {
 public:
  void Begin(MemFile& file) { state_.Take(file); }
  void End() { state_.Reset(); }
  bool active() const { return state_.held(); }

  int16_t Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) override {
    return FindIn(*state_, key, seek, value, sequence, out);
  }
  int16_t Read(uint32_t position, size_t key, Found* out) override {
    return ReadIn(*state_, position, key, out);
  }
  int16_t ReadNext(uint32_t position, size_t key, Found* out) override {
    return ReadNextIn(*state_, position, key, out);
  }
  int16_t Stats(FileStats* out) override {
    StatsOf(*state_, out);
    return RM_OK;
  }
  int16_t Description(std::string* text) override {
    *text = state_->description;
    return RM_OK;
  }

 private:
  StateHold state_;
};

// A change reads the published state until its first write, then works
// on a state of its own: the file's spare brought up to date when nobody
// else holds it, else a copy. A change that only reads takes neither.
// Runs with the file's writer mutex held.
class MemChange final : public Change {
 public:
  MemChange(MemFile& file, std::shared_ptr<const MemState> base)
      : file_(file), base_(std::move(base)) {}

  // Publishes what the change wrote; the state it began on becomes the
  // spare, with this change's writes to bring it up to date.
  void Commit() {
    if (!work_) return;
    std::shared_ptr<MemState> old = std::const_pointer_cast<MemState>(base_);
    {
      std::lock_guard<std::mutex> lock(file_.state_mutex);
      file_.current = std::move(work_);
    }
    // Published states are never written through this pointer until
    // Acquire finds it held by nobody else.
    file_.spare = std::move(old);
    file_.spare_log = std::move(log_);
  }

  int16_t Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) override {
    return FindIn(Now(), key, seek, value, sequence, out);
  }
  int16_t Read(uint32_t position, size_t key, Found* out) override {
    return ReadIn(Now(), position, key, out);
  }
  int16_t ReadNext(uint32_t position, size_t key, Found* out) override {
    return ReadNextIn(Now(), position, key, out);
  }
  int16_t Stats(FileStats* out) override {
    StatsOf(Now(), out);
    return RM_OK;
  }
  int16_t Description(std::string* text) override {
    *text = Now().description;
    return RM_OK;
  }
  int16_t Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                 uint64_t* version) override {
    MemState* state = Acquire();
    const int16_t status = InsertInto(state, record, values, position, version);
    if (status == RM_OK) Log(LoggedWrite::Kind::kInsert, 0, 0, record, values);
    return status;
  }
  int16_t Replace(uint32_t position, uint64_t version, const uint8_t* record, const Bytes* values,
                  uint64_t* new_version, uint32_t* changed_keys) override {
    MemState* state = Acquire();
    const int16_t status =
        ReplaceIn(state, position, version, record, values, new_version, changed_keys);
    if (status == RM_OK) Log(LoggedWrite::Kind::kReplace, position, version, record, values);
    return status;
  }
  int16_t Remove(uint32_t position, uint64_t version) override {
    const int16_t status = RemoveFrom(Acquire(), position, version);
    if (status == RM_OK) Log(LoggedWrite::Kind::kRemove, position, version, nullptr, nullptr);
    return status;
  }
  int16_t SetDescription(Bytes text) override {
    Acquire()->description = StringOf(text);
    log_.push_back(LoggedWrite{LoggedWrite::Kind::kDescription, 0, 0, StringOf(text), {}});
    return RM_OK;
  }

 private:
  const MemState& Now() const { return work_ ? *work_ : *base_; }

  MemState* Acquire() {
    if (work_) return work_.get();
    std::shared_ptr<MemState>& spare = file_.spare;
    // Nobody can take a new hold on the spare: it is not the current
    // state, and no other file shares it. So once nothing but the file
    // holds it, nothing will; every hold let go under this mutex.
    bool reusable = false;
    if (spare) {
      std::lock_guard<std::mutex> lock(file_.state_mutex);
      reusable = spare.use_count() == 1;
    }
    if (reusable) {
      if (Replay(spare.get(), file_.spare_log)) {
        // Taken, not shared: a change that fails drops it with its writes.
        work_ = std::move(spare);
        return work_.get();
      }
      spare.reset();
    }
    work_ = std::make_shared<MemState>(*base_);
    return work_.get();
  }

  void Log(LoggedWrite::Kind kind, uint32_t position, uint64_t version, const uint8_t* record,
           const Bytes* values) {
    LoggedWrite w;
    w.kind = kind;
    w.position = position;
    w.version = version;
    if (record != nullptr)
      w.text.assign(reinterpret_cast<const char*>(record), Now().record_length);
    if (values != nullptr) {
      for (size_t k = 0; k < Now().keys; ++k) w.values.push_back(StringOf(values[k]));
    }
    log_.push_back(std::move(w));
  }

  MemFile& file_;
  std::shared_ptr<const MemState> base_;
  std::shared_ptr<MemState> work_;
  std::vector<LoggedWrite> log_;
};

// A transaction's hold on one file: its writer, and the change that
// collects the transaction's writes to it. `work` ends before the writer
// is let go, as in MemOpen::Write.
struct MemPart {
  std::shared_ptr<MemFile> file;
  std::unique_lock<std::timed_mutex> writer;
  std::unique_ptr<MemChange> work;

  ~MemPart() {
    work.reset();
    if (!writer.owns_lock()) return;
    WaitGraph::Instance().Released(writer.mutex());
    writer.unlock();
  }
};

class MemTransaction final : public Transaction {
 public:
  ~MemTransaction() override { Abort(); }

  int16_t Commit() override {
    for (auto& part : parts_) part->work->Commit();
    parts_.clear();
    return RM_OK;
  }
  void Abort() override { parts_.clear(); }

  // The transaction's change of `file`, taking the file's writer on first
  // use.
  int16_t Join(const std::shared_ptr<MemFile>& file, MemChange** out) {
    if (MemChange* work = Find(*file)) {
      *out = work;
      return RM_OK;
    }
    auto part = std::make_unique<MemPart>();
    part->writer = std::unique_lock<std::timed_mutex>(file->writer, std::defer_lock);
    if (!part->writer.try_lock()) {
      WaitGraph& graph = WaitGraph::Instance();
      if (!graph.StartWaiting(this, &file->writer)) return RM_DEADLOCK;
      const bool taken = part->writer.try_lock_for(TransactionWait());
      graph.StopWaiting(this);
      if (!taken) return RM_DEADLOCK;
    }
    WaitGraph::Instance().Held(&file->writer, this);
    part->file = file;
    std::shared_ptr<const MemState> base;
    {
      std::lock_guard<std::mutex> lock(file->state_mutex);
      base = file->current;
    }
    part->work = std::make_unique<MemChange>(*file, std::move(base));
    *out = part->work.get();
    parts_.push_back(std::move(part));
    return RM_OK;
  }

  MemChange* Find(const MemFile& file) const {
    for (const auto& part : parts_) {
      if (part->file.get() == &file) return part->work.get();
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<MemPart>> parts_;
};

class MemOpen final : public StoredFile {
 public:
  MemOpen(MemRegistry* registry, std::shared_ptr<MemFile> file, OpenMode mode,
          const FileShape& shape)
      : registry_(registry), file_(std::move(file)), mode_(mode), encoder_(shape.encoder) {}

  ~MemOpen() override { Close(); }

  int16_t BeginRead(RecordView** view) override {
    if (!file_) return RM_FILE_NOT_OPEN;
    if (view_.active()) return RM_INVALID_OPERATION;
    view_.Begin(*file_);
    *view = &view_;
    return RM_OK;
  }

  void EndRead() override { view_.End(); }

  int16_t Write(ChangeKind, FunctionRef<int16_t(Change&)> change) override {
    if (!file_) return RM_FILE_NOT_OPEN;
    if (mode_ == OpenMode::kReadOnly) return RM_OPERATION_NOT_ALLOWED;
    std::unique_lock<std::timed_mutex> writing(file_->writer, std::defer_lock);
    if (!writing.try_lock_for(ChangeWait())) return RM_FILE_LOCKED;
    // Only writers replace `current`, and they are serialised: the base
    // stays the published state for the whole change.
    // Only changes replace the current state, one at a time, so it stays
    // the one read here. `work` ends before the writer mutex is let go:
    // the next change finds its hold on the base gone.
    std::shared_ptr<const MemState> base;
    {
      std::lock_guard<std::mutex> lock(file_->state_mutex);
      base = file_->current;
    }
    MemChange work(*file_, std::move(base));
    const int16_t status = change(work);
    if (status != RM_OK) return status;
    work.Commit();
    return RM_OK;
  }

  int16_t WriteIn(Transaction& txn, ChangeKind, FunctionRef<int16_t(Change&)> change) override {
    if (!file_) return RM_FILE_NOT_OPEN;
    if (mode_ == OpenMode::kReadOnly) return RM_OPERATION_NOT_ALLOWED;
    auto* mine = dynamic_cast<MemTransaction*>(&txn);
    if (mine == nullptr) return RM_TRANSACTION_ERROR;
    MemChange* work = nullptr;
    const int16_t status = mine->Join(file_, &work);
    if (status != RM_OK) return status;
    // Every change checks before it writes, so a refused one leaves the
    // transaction's state as it was.
    return change(*work);
  }

  int16_t BeginReadIn(Transaction& txn, RecordView** view) override {
    auto* mine = dynamic_cast<MemTransaction*>(&txn);
    MemChange* work = mine != nullptr && file_ ? mine->Find(*file_) : nullptr;
    if (work == nullptr) return BeginRead(view);
    *view = work;  // EndRead has no snapshot to end then
    return RM_OK;
  }

  int16_t LockRecord(uint32_t position, bool wait) override {
    if (!file_) return RM_FILE_NOT_OPEN;
    std::unique_lock<std::mutex> lock(file_->lock_mutex);
    auto free = [&] {
      auto it = file_->record_locks.find(position);
      return it == file_->record_locks.end() || it->second == this;
    };
    if (!free() && (!wait || !file_->unlocked.wait_for(lock, ChangeWait(), free))) {
      return RM_RECORD_LOCKED;
    }
    file_->record_locks[position] = this;
    return RM_OK;
  }

  void UnlockRecord(uint32_t position) override {
    if (!file_) return;
    std::lock_guard<std::mutex> lock(file_->lock_mutex);
    auto it = file_->record_locks.find(position);
    if (it == file_->record_locks.end() || it->second != this) return;
    file_->record_locks.erase(it);
    file_->unlocked.notify_all();
  }

  int16_t CheckUnlocked(uint32_t position) override {
    if (!file_) return RM_OK;
    std::lock_guard<std::mutex> lock(file_->lock_mutex);
    auto it = file_->record_locks.find(position);
    return it == file_->record_locks.end() || it->second == this ? RM_OK : RM_RECORD_LOCKED;
  }

  int16_t Close() override {
    view_.End();
    if (file_) {
      std::lock_guard<std::mutex> lock(file_->lock_mutex);
      for (auto it = file_->record_locks.begin(); it != file_->record_locks.end();) {
        it = it->second == this ? file_->record_locks.erase(it) : std::next(it);
      }
      file_->unlocked.notify_all();
    }
    if (file_) {
      if (!abandoned_) registry_->Release(*file_);
      file_.reset();
    }
    return RM_OK;
  }

  int16_t Examine(CheckReport* report) override {
    if (!file_) return RM_FILE_NOT_OPEN;
    ExamineState(*StateHold(*file_), encoder_, report);
    return RM_OK;
  }

  int16_t CopyCompacted(const std::string& destination) override {
    if (!file_) return RM_FILE_NOT_OPEN;
    // A copy of its own: a state shared by two files could not be reused
    // by the changes of either.
    auto copy = std::make_shared<MemState>(*StateHold(*file_));
    return registry_->AddFile(destination, std::move(copy));
  }

  // A forked child has its own copy of this memory, so there is nothing
  // shared with the parent to let go of. The registry's mutex may have been
  // held by another of the parent's threads at the fork, though, so ending
  // this open must not take it.
  void AbandonAfterFork() override { abandoned_ = true; }

 private:
  MemRegistry* registry_;
  std::shared_ptr<MemFile> file_;  // null once closed
  OpenMode mode_;
  const KeyEncoder* encoder_;
  MemView view_;
  bool abandoned_ = false;
};

}  // namespace

std::unique_ptr<Transaction> NewMemoryTransaction() { return std::make_unique<MemTransaction>(); }

std::unique_ptr<StoredFile> NewMemoryOpen(MemRegistry* registry, std::shared_ptr<MemFile> file,
                                          OpenMode mode, const FileShape& shape) {
  return std::make_unique<MemOpen>(registry, std::move(file), mode, shape);
}

}  // namespace memory
}  // namespace recfile
