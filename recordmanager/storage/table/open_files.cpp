// open_files.cpp - the per-process registry of open record files.
//
// Opening and closing an environment happen under the registry's mutex, so
// that a file is never opened a second time while its last close is still
// under way. After fork() the child forgets the parent's files without
// closing them: LMDB forbids using an environment in a child, and closing
// one there would release locks the parent still counts on.
#include "open_files.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "record_format.h"
#include "rmcall.h"

namespace recfile {

namespace {

struct Entry {
  std::unique_ptr<SharedFile> file;
  int opens = 0;
};

// Files are told apart by where they live as well as by identity: a
// memory file and a local one may share numbers.
struct FileKey {
  const StoreFiles* files = nullptr;
  FileIdentity id;
  bool operator<(const FileKey& o) const {
    if (files != o.files) return std::less<const StoreFiles*>()(files, o.files);
    return id < o.id;
  }
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, Entry>* files = new std::map<FileKey, Entry>();
  // The parents' maps in a forked child, kept so their files stay
  // reachable rather than leaked.
  std::vector<std::map<FileKey, Entry>*> inherited;
};

void LockForFork();
void UnlockAfterFork();
void ForgetAfterFork();

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed: opens may outlive static destruction
    pthread_atfork(LockForFork, UnlockAfterFork, ForgetAfterFork);
    return r;
  }();
  return *registry;
}

void LockForFork() { TheRegistry().mutex.lock(); }
void UnlockAfterFork() { TheRegistry().mutex.unlock(); }
void ForgetAfterFork() {
  Registry& r = TheRegistry();
  r.inherited.push_back(r.files);  // left behind, never closed
  r.files = new std::map<FileKey, Entry>();
  r.mutex.unlock();
}

SyncMode SyncModeOf(Durability durability) {
  switch (durability) {
    case Durability::kAtClose:
      return SyncMode::kNone;
    case Durability::kAllButLatest:
      return SyncMode::kDataOnly;
    case Durability::kEveryChange:
      break;
  }
  return SyncMode::kFull;
}

// Reads and checks the file's own marker and definition, then opens it.
int16_t OpenFile(StoreFiles& files, const std::string& path, bool writable, bool only_reading,
                 ShapeOf shape_of, FileShape* shape, std::unique_ptr<SharedFile>* out) {
  std::vector<std::string> values;
  uint16_t version = 0;
  auto ours = [&](const std::vector<std::string>& read) {
    return read.size() == 2 && ParseFormatMarker(read[0], &version) &&
           shape_of(read[1], shape) == RM_OK;
  };
  int16_t status = files.Peek(path, "meta", {kFormatKey, kDefinitionKey}, ours, &values);
  if (status != RM_OK) return status;
  StorageOptions options;
  options.read_only = !writable;
  options.only_reading = only_reading;
  options.sync = SyncModeOf(shape->durability);
  options.tables = TableNames(shape->keys);
  std::unique_ptr<Storage> storage;
  status = files.OpenStore(path, options, &storage);
  if (status != RM_OK) return status;
  *out = std::make_unique<SharedFile>(&files, path, std::move(values[1]), version, shape->keys,
                                      shape->durability == Durability::kAtClose, std::move(storage),
                                      writable);
  return RM_OK;
}

}  // namespace

int16_t AcquireSharedFile(StoreFiles& files, const std::string& path, FileIdentity id,
                          bool writable, bool only_reading, ShapeOf shape_of, FileShape* shape,
                          SharedFile** out) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mutex);
  auto found = r.files->find(FileKey{&files, id});
  if (found != r.files->end()) {
    if (writable && !found->second.file->writable()) return RM_ACCESS_DENIED;
    const int16_t status = shape_of(found->second.file->definition(), shape);
    if (status != RM_OK) return status;
    ++found->second.opens;
    *out = found->second.file.get();
    return RM_OK;
  }
  std::unique_ptr<SharedFile> file;
  const int16_t status = OpenFile(files, path, writable, only_reading, shape_of, shape, &file);
  if (status != RM_OK) return status;
  Entry& entry = (*r.files)[FileKey{&files, id}];
  entry.file = std::move(file);
  entry.opens = 1;
  *out = entry.file.get();
  return RM_OK;
}

bool WithOpenFile(StoreFiles& files, const std::string& path, FunctionRef<void(SharedFile&)> use) {
  FileIdentity id;
  if (!files.IdentityOf(path, &id)) return false;
  SharedFile* file = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto found = r.files->find(FileKey{&files, id});
    if (found == r.files->end()) return false;
    ++found->second.opens;
    file = found->second.file.get();
  }
  use(*file);
  ReleaseSharedFile(file);
  return true;
}

void RetainSharedFile(SharedFile* file) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mutex);
  for (auto& entry : *r.files) {
    if (entry.second.file.get() == file) ++entry.second.opens;
  }
}

void ReleaseSharedFile(SharedFile* file) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mutex);
  for (auto it = r.files->begin(); it != r.files->end(); ++it) {
    if (it->second.file.get() != file) continue;
    if (--it->second.opens == 0) r.files->erase(it);  // closes the environment
    return;
  }
}

}  // namespace recfile
