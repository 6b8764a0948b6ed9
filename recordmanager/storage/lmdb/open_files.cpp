// open_files.cpp - the per-process registry of open LMDB record files.
//
// Opening and closing an environment happen under the registry's mutex, so
// that a file is never opened a second time while its last close is still
// under way. After fork() the child forgets the parent's files without
// closing them: LMDB forbids using an environment in a child, and closing
// one there would release locks the parent still counts on.
#include "open_files.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "lmdb_storage.h"
#include "record_format.h"
#include "rmcall.h"

namespace recfile {

namespace {

struct Entry {
  std::unique_ptr<SharedFile> file;
  int opens = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<FileIdentity, Entry>* files = new std::map<FileIdentity, Entry>();
  // The parents' maps in a forked child, kept so their files stay
  // reachable rather than leaked.
  std::vector<std::map<FileIdentity, Entry>*> inherited;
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
  r.files = new std::map<FileIdentity, Entry>();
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
int16_t OpenFile(const std::string& path, bool writable, bool only_reading, ShapeOf shape_of,
                 FileShape* shape, std::unique_ptr<SharedFile>* out) {
  std::vector<std::string> values;
  uint16_t version = 0;
  auto ours = [&](const std::vector<std::string>& read) {
    return read.size() == 2 && ParseFormatMarker(read[0], &version) &&
           shape_of(read[1], shape) == RM_OK;
  };
  int16_t status = PeekLmdbFile(path, "meta", {kFormatKey, kDefinitionKey}, ours, &values);
  if (status != RM_OK) return status;
  StorageOptions options;
  options.read_only = !writable;
  options.only_reading = only_reading;
  options.sync = SyncModeOf(shape->durability);
  options.tables = TableNames(shape->keys);
  std::unique_ptr<Storage> storage;
  status = OpenLmdbStorage(path, options, &storage);
  if (status != RM_OK) return status;
  *out = std::make_unique<SharedFile>(path, std::move(values[1]), version, shape->keys,
                                      shape->durability == Durability::kAtClose, std::move(storage),
                                      writable);
  return RM_OK;
}

}  // namespace

int16_t AcquireSharedFile(const std::string& path, FileIdentity id, bool writable,
                          bool only_reading, ShapeOf shape_of, FileShape* shape, SharedFile** out) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mutex);
  auto found = r.files->find(id);
  if (found != r.files->end()) {
    if (writable && !found->second.file->writable()) return RM_ACCESS_DENIED;
    const int16_t status = shape_of(found->second.file->definition(), shape);
    if (status != RM_OK) return status;
    ++found->second.opens;
    *out = found->second.file.get();
    return RM_OK;
  }
  std::unique_ptr<SharedFile> file;
  const int16_t status = OpenFile(path, writable, only_reading, shape_of, shape, &file);
  if (status != RM_OK) return status;
  Entry& entry = (*r.files)[id];
  entry.file = std::move(file);
  entry.opens = 1;
  *out = entry.file.get();
  return RM_OK;
}

bool WithOpenFile(const std::string& path, FunctionRef<void(SharedFile&)> use) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  SharedFile* file = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto found = r.files->find(id);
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
