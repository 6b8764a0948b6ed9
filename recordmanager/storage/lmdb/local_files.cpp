// local_files.cpp - record files on the local file system: holding them
// open, their record locks, and building a file under a temporary name,
// then renaming it into place.
#include "local_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "companion_files.h"
#include "env.h"
#include "file_errors.h"
#include "file_writer.h"
#include "lmdb_storage.h"
#include "record_locks.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {

namespace {

int16_t CreateErrorStatus(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return RM_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return RM_DISK_FULL;
    case ENAMETOOLONG:
      return RM_INVALID_FILENAME;
    case EEXIST:
      return RM_FILE_EXISTS;
    default:
      return RM_CREATE_IO_ERROR;
  }
}

// mkstemp makes a file only its owner may read; a record file gets the
// mode any new file would, as if opened with 0664. The umask is read, not
// set and restored, because setting it would race with other threads.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value);
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(0664 & ~mask);
}

// How opens keep each other out. Every open holds a read lock on the data
// file's third byte (an open file description lock), an exclusive open or
// a replacing create a write lock: only a descriptor open for writing can
// take one, so a user who may only read the file cannot keep the owner's
// opens out (a reader's own read lock keeps out only what must wait for
// readers anyway: an exclusive open, a replace). flock, which anyone who
// can open the file may take either way, is still taken for earlier
// builds, whose opens look for it: an exclusive open or a replace needs
// it, a shared one goes on without it when it is held, since it cannot
// tell an earlier build's exclusive open from anyone's flock.
constexpr off_t kOpenByte = 2;

// True when the lock is held, or where the file system keeps no such
// locks; false when another open's lock conflicts.
bool TakeOpenLock(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kOpenByte;
  range.l_len = 1;
  if (Env::Default().Lock(fd, F_OFD_SETLK, &range) == 0) return true;
  return errno != EAGAIN && errno != EACCES;
}

// The write lock of a replace on the file to be replaced: it fails while
// any open holds the file. Answers the descriptor through *fd (-1 for no
// file).
int16_t LockExisting(const std::string& path, int* fd) {
  Env& env = Env::Default();
  *fd = env.Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0 && errno == EACCES) *fd = env.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return errno == ENOENT ? RM_OK : CreateErrorStatus(errno);
  const bool held = TakeOpenLock(*fd, F_WRLCK) && env.Flock(*fd, LOCK_EX | LOCK_NB) == 0;
  if (!held) {
    env.Close(*fd);
    *fd = -1;
    return RM_FILE_LOCKED;
  }
  return RM_OK;
}

// Puts the finished temporary file in place.
int16_t Publish(const std::string& temp, const std::string& path, bool replace) {
  if (replace) {
    return Env::Default().Rename(temp.c_str(), path.c_str()) == 0 ? RM_OK
                                                                  : CreateErrorStatus(errno);
  }
  // link() refuses an existing name atomically, where rename would not.
  if (Env::Default().Link(temp.c_str(), path.c_str()) != 0) return CreateErrorStatus(errno);
  Env::Default().Unlink(temp.c_str());
  return RM_OK;
}

class LocalHold final : public FileHold {
 public:
  LocalHold(const std::string& path, int lock_fd, bool read_only)
      : lock_fd_(lock_fd), records_(path, lock_fd, read_only) {}
  ~LocalHold() override {
    if (lock_fd_ >= 0) Env::Default().Close(lock_fd_);
  }
  LocalHold(const LocalHold&) = delete;
  LocalHold& operator=(const LocalHold&) = delete;

  int16_t LockRecord(uint32_t position, bool wait, std::chrono::milliseconds bound) override {
    return records_.Lock(position, wait, bound);
  }
  void UnlockRecord(uint32_t position) override { records_.Unlock(position); }
  int16_t CheckUnlocked(uint32_t position) override { return records_.Check(position); }

  void AbandonAfterFork() override {
    records_.AbandonAfterFork();
    if (lock_fd_ >= 0) Env::Default().Close(lock_fd_);
    lock_fd_ = -1;
  }

 private:
  int lock_fd_;
  gate::RecordLocks records_;
};

constexpr int kOpenAttempts = 3;

class Local final : public StoreFiles {
 public:
  int16_t Hold(const std::string& path, OpenMode mode, HeldFileInfo* info,
               std::unique_ptr<FileHold>* out) override {
    const bool read_only = mode == OpenMode::kReadOnly;
    const bool exclusive = mode == OpenMode::kExclusive;
    const int16_t link = CheckDataFileLink(path);
    if (link != RM_OK) return link;
    Env& env = Env::Default();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      // O_NONBLOCK: opening a FIFO or a device must not wait; a regular
      // file ignores the flag. An exclusive open writes, and its write
      // lock needs a descriptor open for writing.
      const int fd =
          env.Open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return OpenErrorStatus(errno);
      struct stat held;
      if (env.Fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        env.Close(fd);
        return RM_NOT_A_RECORD_FILE;
      }
      bool locked = TakeOpenLock(fd, exclusive ? F_WRLCK : F_RDLCK);
      if (locked && exclusive) {
        locked = env.Flock(fd, LOCK_EX | LOCK_NB) == 0;
      } else if (locked) {
        static_cast<void>(env.Flock(fd, LOCK_SH | LOCK_NB));
      }
      if (!locked) {
        env.Close(fd);
        return RM_FILE_LOCKED;
      }
      // A create may have replaced the file between open and lock: lock
      // the file the name stands for now.
      struct stat named;
      if (Env::Default().Stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
          named.st_ino != held.st_ino) {
        Env::Default().Close(fd);
        continue;
      }
      const bool writable = Env::Default().Access(path.c_str(), W_OK) == 0;
      if (!read_only && !writable) {
        Env::Default().Close(fd);
        return RM_ACCESS_DENIED;
      }
      info->id =
          FileIdentity{static_cast<uint64_t>(held.st_dev), static_cast<uint64_t>(held.st_ino)};
      info->writable = writable;
      *out = std::make_unique<LocalHold>(path, fd, read_only);
      return RM_OK;
    }
    return RM_IO_ERROR;
  }

  int16_t Peek(const std::string& path, const std::string& table,
               const std::vector<std::string>& keys,
               FunctionRef<bool(const std::vector<std::string>&)> sound,
               std::vector<std::string>* values) override {
    return PeekLmdbFile(path, table, keys, sound, values);
  }

  int16_t OpenStore(const std::string& path, const StorageOptions& options,
                    std::unique_ptr<Storage>* out) override {
    return OpenLmdbStorage(path, options, out);
  }

  std::unique_ptr<WriterGate> NewGate(const std::string& path, bool writable) override {
    return std::make_unique<FileWriter>(path, writable);
  }

  int16_t Create(const std::string& path, const std::vector<std::string>& tables, bool replace,
                 FunctionRef<int16_t(StorageTxn&)> fill,
                 FunctionRef<int16_t(const std::string& made)> finish) override;

  std::string LastingName(const std::string& path) override {
    return Env::Default().RealPath(path.c_str());
  }

  bool IdentityOf(const std::string& path, FileIdentity* id) override {
    struct stat st;
    if (Env::Default().Stat(path.c_str(), &st) != 0) return false;
    *id = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
  }
};

// The file is built under a temporary name beside it and renamed into
// place, so a failed create leaves nothing behind and a replace is
// atomic. The file to be replaced is locked only for the rename, so its
// opens go on while `finish` runs.
int16_t Local::Create(const std::string& path, const std::vector<std::string>& tables, bool replace,
                      FunctionRef<int16_t(StorageTxn&)> fill,
                      FunctionRef<int16_t(const std::string& made)> finish) {
  struct stat st;
  if (Env::Default().Lstat(path.c_str(), &st) == 0) {
    if (!replace) return RM_FILE_EXISTS;
    if (S_ISDIR(st.st_mode)) return RM_CREATE_IO_ERROR;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = Env::Default().MakeTemporary(&temp, O_CLOEXEC);
  if (fd < 0) return CreateErrorStatus(errno);
  Env::Default().Fchmod(fd, NewFileMode());
  Env::Default().Close(fd);
  int16_t status = CreateLmdbFile(temp, tables, fill);
  if (status == RM_OK) {
    status = finish(temp);
    // An open of the new file made its lock file; the file is renamed, so
    // that lock file would serve no one.
    Env::Default().Unlink((temp + "-lock").c_str());
  }
  // The file to be replaced is locked for the rename alone: it fails while
  // any open holds the file.
  int locked = -1;
  if (status == RM_OK && replace) status = LockExisting(path, &locked);
  if (status == RM_OK) status = Publish(temp, path, replace);
  if (status != RM_OK) {
    Env::Default().Unlink(temp.c_str());
  } else {
    (void)SyncFolderOf(path);  // makes the rename itself durable
  }
  if (locked >= 0) Env::Default().Close(locked);
  return status;
}

}  // namespace

StoreFiles& LocalFiles() {
  static Local* files = new Local();  // never destroyed: opens may outlive static destruction
  return *files;
}

}  // namespace recfile
