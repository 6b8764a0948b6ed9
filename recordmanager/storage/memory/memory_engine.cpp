// memory_engine.cpp - the in-memory engine: the names it keeps files
// under, and who has each file open.
#include "memory_engine.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "memory_file.h"
#include "memory_state.h"

namespace recfile {
namespace memory {

namespace {

int16_t CheckShape(const FileShape& shape) {
  if (shape.record_length == 0 || shape.record_length > RM_MAX_RECORD) {
    return RM_INVALID_RECORD_LENGTH;
  }
  if (shape.keys > RM_MAX_KEYS) return RM_NUMBER_OF_KEYS;
  return RM_OK;
}

// The shape an open gives must be the one the file was made with: the
// engine copies record_length bytes from every record the caller passes.
bool SameShape(const MemState& state, const FileShape& shape) {
  if (state.record_length != shape.record_length || state.keys != shape.keys) return false;
  for (size_t k = 0; k < shape.keys; ++k) {
    if (state.key[k].unique != shape.key[k].unique ||
        state.key[k].modifiable != shape.key[k].modifiable) {
      return false;
    }
  }
  return true;
}

class MemEngine final : public Engine, public MemRegistry {
 public:
  int16_t Create(const std::string& name, const std::string& definition, const FileShape& shape,
                 bool replace) override {
    if (name.empty()) return RM_INVALID_FILENAME;
    if (int16_t status = CheckShape(shape); status != RM_OK) return status;
    auto file = std::make_shared<MemFile>();
    // Not made const: once no snapshot holds it, a change may reuse it.
    file->current = std::make_shared<MemState>(EmptyState(definition, shape));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    if (it != files_.end()) {
      if (!replace) return RM_FILE_EXISTS;
      if (it->second->opens > 0) return RM_FILE_LOCKED;
      it->second = std::move(file);
    } else {
      files_.emplace(name, std::move(file));
    }
    return RM_OK;
  }

  int16_t Open(const std::string& name, OpenMode mode, ShapeOf shape_of,
               std::unique_ptr<StoredFile>* out) override {
    if (name.empty()) return RM_INVALID_FILENAME;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    if (it == files_.end()) return RM_FILE_NOT_FOUND;
    MemFile& file = *it->second;
    FileShape shape;
    if (shape_of(StateHold(file)->definition, &shape) != RM_OK) return RM_NOT_A_RECORD_FILE;
    if (!SameShape(*StateHold(file), shape)) return RM_NOT_A_RECORD_FILE;
    if (file.exclusive || (mode == OpenMode::kExclusive && file.opens > 0)) return RM_FILE_LOCKED;
    ++file.opens;
    file.exclusive = mode == OpenMode::kExclusive;
    *out = NewMemoryOpen(this, it->second, mode, shape);
    return RM_OK;
  }

  int16_t BeginTransaction(std::unique_ptr<Transaction>* out) override {
    *out = NewMemoryTransaction();
    return RM_OK;
  }

  void Release(MemFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    --file.opens;
    // Only an exclusive open can have been the one open of an exclusive file.
    if (file.opens == 0) file.exclusive = false;
  }

  int16_t AddFile(const std::string& name, std::shared_ptr<MemState> state) override {
    if (name.empty()) return RM_INVALID_FILENAME;
    auto file = std::make_shared<MemFile>();
    file->current = std::move(state);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!files_.emplace(name, std::move(file)).second) return RM_FILE_EXISTS;
    return RM_OK;
  }

 private:
  std::shared_ptr<MemFile> Lookup(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemFile>> files_;
};

}  // namespace

}  // namespace memory

Engine& MemoryEngine() {
  // Leaked on purpose: opens held by static objects may end after exit
  // has begun tearing statics down.
  static memory::MemEngine* engine = new memory::MemEngine();
  return *engine;
}

}  // namespace recfile
