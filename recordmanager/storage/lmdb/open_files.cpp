// open_files.cpp - the per-process registry of open LMDB record files.
//
// Opening and closing an environment happen under the registry's mutex, so
// that a file is never opened a second time while its last close is still
// under way. After fork() the child forgets the parent's files without
// closing them: LMDB forbids using an environment in a child, and closing
// one there would release locks the parent still counts on.
#include "open_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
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

// Tries the lock on the data file's second byte once.
bool TryFileLock(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 1;
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

FileWriter::FileWriter(const std::string& path, bool writable) {
  if (writable) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Another process's holder is polled for, with a growing pause: the kernel
// has no timed wait for these locks. A free writer costs the two lock
// calls and no clock.
bool FileWriter::Lock(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  bool deadline_set = false;
  auto until = [&] {
    if (!deadline_set) deadline = Clock::now() + wait;
    deadline_set = true;
    return deadline;
  };
  if (!mutex_.try_lock() && !mutex_.try_lock_until(until())) return false;
  if (fd_ < 0) return true;
  std::chrono::microseconds pause(50);
  for (;;) {
    if (TryFileLock(fd_, F_WRLCK)) return true;
    // A file system without these locks leaves the mutex, which still
    // orders this process's writers; LMDB's own lock orders the rest.
    if (errno != EAGAIN && errno != EACCES) return true;
    if (Clock::now() >= until()) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  mutex_.unlock();
  return false;
}

void FileWriter::Unlock() {
  if (fd_ >= 0) TryFileLock(fd_, F_UNLCK);
  mutex_.unlock();
}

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
