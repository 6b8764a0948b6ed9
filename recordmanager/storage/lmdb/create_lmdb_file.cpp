// create_lmdb_file.cpp - building a file under a temporary name, then renaming.
#include "create_lmdb_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lmdb_storage.h"
#include "record_format.h"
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

// An exclusive flock on the file to be replaced: it fails while any open
// holds the file. Answers the descriptor through *fd (-1 for no file).
int16_t LockExisting(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return errno == ENOENT ? RM_OK : CreateErrorStatus(errno);
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(*fd);
    *fd = -1;
    return err == EWOULDBLOCK ? RM_FILE_LOCKED : RM_CREATE_IO_ERROR;
  }
  return RM_OK;
}

int16_t FillNewFile(const std::string& temp, const std::string& definition, size_t keys) {
  const std::string marker = FormatMarker();
  std::vector<uint8_t> counters(CountersSize(keys));
  EncodeCounters(Counters{}, keys, counters.data());
  return CreateLmdbFile(temp, TableNames(keys), [&](StorageTxn& txn) -> int16_t {
    int16_t s = txn.Put(kMetaTable, BytesOf(kFormatKey), BytesOf(marker));
    if (s == RM_OK) s = txn.Put(kMetaTable, BytesOf(kDefinitionKey), BytesOf(definition));
    if (s == RM_OK) {
      s = txn.Put(CountersTable(kFormatVersion), BytesOf(kCountersKey),
                  Bytes{counters.data(), counters.size()});
    }
    return s;
  });
}

// Puts the finished temporary file in place.
int16_t Publish(const std::string& temp, const std::string& path, bool replace) {
  if (replace) {
    return ::rename(temp.c_str(), path.c_str()) == 0 ? RM_OK : CreateErrorStatus(errno);
  }
  // link() refuses an existing name atomically, where rename would not.
  if (::link(temp.c_str(), path.c_str()) != 0) return CreateErrorStatus(errno);
  ::unlink(temp.c_str());
  return RM_OK;
}

}  // namespace

int16_t CreateLmdbRecordFile(const std::string& path, const std::string& definition, size_t keys,
                             bool replace) {
  return CreateLmdbRecordFile(path, definition, keys, replace,
                              [](const std::string&) -> int16_t { return RM_OK; });
}

int16_t CreateLmdbRecordFile(const std::string& path, const std::string& definition, size_t keys,
                             bool replace, FunctionRef<int16_t(const std::string& temp)> fill) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!replace) return RM_FILE_EXISTS;
    if (S_ISDIR(st.st_mode)) return RM_CREATE_IO_ERROR;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return CreateErrorStatus(errno);
  ::fchmod(fd, NewFileMode());
  ::close(fd);
  int16_t status = FillNewFile(temp, definition, keys);
  if (status == RM_OK) status = fill(temp);
  // The file to be replaced is locked for the rename alone: it fails while
  // any open holds the file.
  int locked = -1;
  if (status == RM_OK && replace) status = LockExisting(path, &locked);
  if (status == RM_OK) status = Publish(temp, path, replace);
  if (status != RM_OK) {
    ::unlink(temp.c_str());
  } else {
    (void)SyncFolderOf(path);  // makes the rename itself durable
  }
  if (locked >= 0) ::close(locked);
  return status;
}

}  // namespace recfile
