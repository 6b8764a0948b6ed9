// memory_file.h - an in-memory file as every open of it shares it, and
// the open itself (StoredFile).
#ifndef RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_FILE_H
#define RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_FILE_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "memory_state.h"

namespace recfile {
namespace memory {

struct MemFile {
  // Guards `current` only: readers hold it just long enough to copy the
  // pointer, so they never wait for a change in progress.
  std::mutex state_mutex;
  std::shared_ptr<const MemState> current;
  // One change at a time; held for the whole of Write, or by a
  // transaction from its first change of the file until it ends.
  std::timed_mutex writer;
  // Guarded by `writer`: the state the latest change began on, and that
  // change's writes. Replaying them turns `spare` into `current` again, so
  // that once no snapshot holds it the next change can work on it rather
  // than copy the whole file. Null when there is none to reuse.
  std::shared_ptr<MemState> spare;
  std::vector<LoggedWrite> spare_log;
  // Record locks: position -> the open holding it.
  std::mutex lock_mutex;
  std::condition_variable unlocked;
  std::map<uint32_t, const void*> record_locks;
  // Guarded by the engine's registry mutex, with the names.
  int opens = 0;
  bool exclusive = false;
};

// A hold on a file's published state, for anyone but a change. It lets
// go under the file's state mutex: a change reuses a state once it finds
// nobody holding it (under the same mutex), which orders every read made
// through a hold before the change's writes.
class StateHold {
 public:
  StateHold() = default;
  explicit StateHold(MemFile& file) { Take(file); }
  ~StateHold() { Reset(); }
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;

  void Take(MemFile& file) {
    Reset();
    std::lock_guard<std::mutex> lock(file.state_mutex);
    file_ = &file;
    state_ = file.current;
  }
  void Reset() {
    if (file_ == nullptr) return;
    std::lock_guard<std::mutex> lock(file_->state_mutex);
    state_.reset();
    file_ = nullptr;
  }
  bool held() const { return file_ != nullptr; }
  const MemState& operator*() const { return *state_; }
  const MemState* operator->() const { return state_.get(); }

 private:
  MemFile* file_ = nullptr;
  std::shared_ptr<const MemState> state_;
};

// What an open needs of the engine that made it.
class MemRegistry {
 public:
  virtual ~MemRegistry() = default;
  // Ends one open of `file`.
  virtual void Release(MemFile& file) = 0;
  // Keeps `state` under the new name `name`: RM_FILE_EXISTS when taken.
  virtual int16_t AddFile(const std::string& name, std::shared_ptr<MemState> state) = 0;
};

// A transaction over in-memory files (engine.h). Nothing is durable, so
// its commit publishes each file's state in turn: no process survives to
// see a commit cut short.
std::unique_ptr<Transaction> NewMemoryTransaction();

// An open of `file`, already counted in file.opens by the registry.
std::unique_ptr<StoredFile> NewMemoryOpen(MemRegistry* registry, std::shared_ptr<MemFile> file,
                                          OpenMode mode, const FileShape& shape);

}  // namespace memory
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_FILE_H
