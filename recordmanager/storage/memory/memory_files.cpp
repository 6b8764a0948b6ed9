// memory_files.cpp - the names of memory files, who holds each open, its
// gate and its record locks.
#include "memory_files.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "memory_store.h"
#include "rmcall.h"

namespace recfile {

namespace {

// The writers' gate of one memory file: a mutex any thread may let go of,
// since a transaction may end on another thread than the one that began.
class MemoryGate final : public WriterGate {
 public:
  bool Lock(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!freed_.wait_for(hold, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Another open's gate on the same file is the same gate.
class SharedGate final : public WriterGate {
 public:
  explicit SharedGate(std::shared_ptr<MemoryGate> gate) : gate_(std::move(gate)) {}
  bool Lock(std::chrono::milliseconds wait) override { return gate_->Lock(wait); }
  void Unlock() override { gate_->Unlock(); }

 private:
  std::shared_ptr<MemoryGate> gate_;
};

struct MemoryFile {
  FileIdentity id;
  std::vector<std::string> tables;
  std::shared_ptr<Storage> store;
  std::shared_ptr<MemoryGate> gate = std::make_shared<MemoryGate>();
  // Guarded by the registry's mutex.
  int holds = 0;
  bool exclusive = false;
  // Record locks: position -> the hold that has it.
  std::mutex lock_mutex;
  std::condition_variable unlocked;
  std::map<uint32_t, const void*> record_locks;
};

// Every open of a file shares its one store; the table engine keeps one
// open store per file, and this hands out a view of it.
class StoreView final : public Storage {
 public:
  explicit StoreView(std::shared_ptr<Storage> store) : store_(std::move(store)) {}
  std::unique_ptr<StorageReader> NewReader() override { return store_->NewReader(); }
  int16_t Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override {
    return store_->Write(kind, change);
  }
  int16_t Sync() override { return store_->Sync(); }
  int16_t BeginHeld(std::unique_ptr<HeldWrite>* out) override { return store_->BeginHeld(out); }
  int16_t Grow() override { return store_->Grow(); }

 private:
  std::shared_ptr<Storage> store_;
};

class Memory;

class MemoryHold final : public FileHold {
 public:
  MemoryHold(Memory* files, std::shared_ptr<MemoryFile> file)
      : files_(files), file_(std::move(file)) {}
  ~MemoryHold() override;
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  int16_t LockRecord(uint32_t position, bool wait, std::chrono::milliseconds bound) override {
    std::unique_lock<std::mutex> hold(file_->lock_mutex);
    auto free_for_me = [&] {
      auto it = file_->record_locks.find(position);
      return it == file_->record_locks.end() || it->second == this;
    };
    if (!free_for_me()) {
      if (!wait || !file_->unlocked.wait_for(hold, bound, free_for_me)) return RM_RECORD_LOCKED;
    }
    file_->record_locks[position] = this;
    return RM_OK;
  }

  void UnlockRecord(uint32_t position) override {
    {
      std::lock_guard<std::mutex> hold(file_->lock_mutex);
      auto it = file_->record_locks.find(position);
      if (it == file_->record_locks.end() || it->second != this) return;
      file_->record_locks.erase(it);
    }
    file_->unlocked.notify_all();
  }

  int16_t CheckUnlocked(uint32_t position) override {
    std::lock_guard<std::mutex> hold(file_->lock_mutex);
    auto it = file_->record_locks.find(position);
    return it == file_->record_locks.end() || it->second == this ? RM_OK : RM_RECORD_LOCKED;
  }

  // A forked child's copy of these files is its own: nothing to let go.
  void AbandonAfterFork() override {}

 private:
  Memory* files_;
  std::shared_ptr<MemoryFile> file_;
};

class Memory final : public StoreFiles {
 public:
  int16_t Hold(const std::string& name, OpenMode mode, HeldFileInfo* info,
               std::unique_ptr<FileHold>* out) override {
    if (name.empty()) return RM_INVALID_FILENAME;
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = files_.find(name);
    if (it == files_.end()) return RM_FILE_NOT_FOUND;
    MemoryFile& file = *it->second;
    if (file.exclusive || (mode == OpenMode::kExclusive && file.holds > 0)) return RM_FILE_LOCKED;
    ++file.holds;
    file.exclusive = mode == OpenMode::kExclusive;
    info->id = file.id;
    info->writable = true;
    *out = std::make_unique<MemoryHold>(this, it->second);
    return RM_OK;
  }

  void Release(MemoryFile& file) {
    std::lock_guard<std::mutex> hold(mutex_);
    --file.holds;
    // Only an exclusive hold can have been the one hold of an exclusive file.
    if (file.holds == 0) file.exclusive = false;
  }

  int16_t Peek(const std::string& name, const std::string& table,
               const std::vector<std::string>& keys,
               FunctionRef<bool(const std::vector<std::string>&)> sound,
               std::vector<std::string>* values) override {
    std::shared_ptr<MemoryFile> file = Find(name);
    if (file == nullptr) return RM_FILE_NOT_FOUND;
    TableId id = 0;
    while (id < file->tables.size() && file->tables[id] != table) ++id;
    if (id == file->tables.size()) return RM_NOT_A_RECORD_FILE;
    std::unique_ptr<StorageReader> reader = file->store->NewReader();
    if (reader == nullptr) return RM_DISK_FULL;
    StorageTxn* txn = nullptr;
    int16_t status = reader->Begin(&txn);
    if (status != RM_OK) return status;
    values->assign(keys.size(), std::string());
    for (size_t i = 0; status == RM_OK && i < keys.size(); ++i) {
      Bytes value;
      status = txn->Get(id, BytesOf(keys[i]), &value);
      if (status == RM_OK) {
        (*values)[i].assign(reinterpret_cast<const char*>(value.data), value.size);
      } else if (status == RM_KEY_NOT_FOUND) {
        status = RM_OK;
      }
    }
    reader->End();
    if (status != RM_OK) return status;
    return sound(*values) ? RM_OK : RM_NOT_A_RECORD_FILE;
  }

  int16_t OpenStore(const std::string& name, const StorageOptions&,
                    std::unique_ptr<Storage>* out) override {
    std::shared_ptr<MemoryFile> file = Find(name);
    if (file == nullptr) return RM_FILE_NOT_FOUND;
    *out = std::make_unique<StoreView>(file->store);
    return RM_OK;
  }

  std::unique_ptr<WriterGate> NewGate(const std::string& name, bool) override {
    std::shared_ptr<MemoryFile> file = Find(name);
    // Only asked for a file an open holds; a gate of its own otherwise.
    return std::make_unique<SharedGate>(file != nullptr ? file->gate
                                                        : std::make_shared<MemoryGate>());
  }

  // The new file is filled under a name no caller can give (it holds a
  // NUL), then renamed into place.
  int16_t Create(const std::string& name, const std::vector<std::string>& tables, bool replace,
                 FunctionRef<int16_t(StorageTxn&)> fill,
                 FunctionRef<int16_t(const std::string& made)> finish) override {
    if (name.empty()) return RM_INVALID_FILENAME;
    if (!replace && Find(name) != nullptr) return RM_FILE_EXISTS;
    auto file = std::make_shared<MemoryFile>();
    file->tables = tables;
    file->store = NewMemoryStore(tables);
    if (file->store == nullptr) return RM_DISK_FULL;
    int16_t status = file->store->Write(WriteKind::kMayGrow, fill);
    if (status != RM_OK) return status;
    std::string made;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      file->id = FileIdentity{0, ++last_id_};
      made = name;
      made.push_back('\0');
      made += std::to_string(file->id.inode);
      files_[made] = file;
    }
    status = finish(made);
    std::lock_guard<std::mutex> hold(mutex_);
    files_.erase(made);
    if (status != RM_OK) return status;
    auto it = files_.find(name);
    if (it != files_.end()) {
      if (!replace) return RM_FILE_EXISTS;
      if (it->second->holds > 0) return RM_FILE_LOCKED;
      it->second = std::move(file);
    } else {
      files_.emplace(name, std::move(file));
    }
    return RM_OK;
  }

  std::string LastingName(const std::string& name) override { return name; }

  bool IdentityOf(const std::string& name, FileIdentity* id) override {
    std::shared_ptr<MemoryFile> file = Find(name);
    if (file == nullptr) return false;
    *id = file->id;
    return true;
  }

 private:
  std::shared_ptr<MemoryFile> Find(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemoryFile>> files_;
  uint64_t last_id_ = 0;
};

MemoryHold::~MemoryHold() {
  {
    std::lock_guard<std::mutex> hold(file_->lock_mutex);
    for (auto it = file_->record_locks.begin(); it != file_->record_locks.end();) {
      it = it->second == this ? file_->record_locks.erase(it) : std::next(it);
    }
  }
  file_->unlocked.notify_all();
  files_->Release(*file_);
}

}  // namespace

StoreFiles& MemoryFiles() {
  // Never destroyed: opens held by static objects may end after exit has
  // begun tearing statics down.
  static Memory* files = new Memory();
  return *files;
}

}  // namespace recfile
