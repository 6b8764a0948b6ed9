// companion_files.cpp - the data file's own link, and the lock file opened
// without following a link.
#include "companion_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "env.h"
#include "lmdb_errors.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {

namespace {

constexpr int kLockFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool FolderLetsEveryoneWrite(const struct stat& folder) { return (folder.st_mode & S_IWOTH) != 0; }

}  // namespace

int16_t CheckDataFileLink(const std::string& path) {
  struct stat link;
  if (Env::Default().Lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return RM_OK;
  if (link.st_uid == ::geteuid()) return RM_OK;
  struct stat folder;
  if (Env::Default().Stat(FolderOf(path).c_str(), &folder) != 0)
    return RM_OK;  // the open will say why
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && FolderLetsEveryoneWrite(folder);
  return shared && link.st_uid != folder.st_uid ? RM_ACCESS_DENIED : RM_OK;
}

LockFileHold::~LockFileHold() {
  if (fd_ >= 0) Env::Default().Close(fd_);
}

int16_t LockFileHold::Open(const std::string& data_path, bool create) {
  path_ = data_path + "-lock";
  struct stat data;
  if (Env::Default().Stat(data_path.c_str(), &data) != 0) return TranslateLmdbError(errno);
  // Two tries: another opener may make the file between a look that finds
  // none and this one's exclusive create.
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    fd_ = Env::Default().Open(path_.c_str(), kLockFileFlags);
    if (fd_ >= 0) break;
    if (errno == ELOOP) return RM_ACCESS_DENIED;  // a symbolic link
    if (errno != ENOENT) return TranslateLmdbError(errno);
    if (!create) return RM_OK;
    bool read_only_folder = false;
    const int16_t made = Make(data, &read_only_folder);
    if (made != RM_OK || read_only_folder) return made;  // LMDB reads without one
  }
  // The name kept changing between looks: someone is at work on it.
  if (fd_ < 0) return RM_ACCESS_DENIED;
  struct stat st;
  if (Env::Default().Fstat(fd_, &st) != 0) return TranslateLmdbError(errno);
  if (!S_ISREG(st.st_mode) || !TrustedCompanion(st, data, FolderOf(path_))) {
    Env::Default().Close(fd_);
    fd_ = -1;
    return RM_ACCESS_DENIED;
  }
  return RM_OK;
}

// An exclusive create never follows a link: a name taken meanwhile, link or
// file, leaves fd_ unset for the next look to judge. The new file gets the
// data file's permission bits and group rather than this process's umask
// and group, so that whoever may open the data file may use its lock file.
int16_t LockFileHold::Make(const struct stat& data, bool* read_only_folder) {
  const mode_t mode = data.st_mode & 0666;
  const int fd = Env::Default().Open(path_.c_str(), kLockFileFlags | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    *read_only_folder = errno == EROFS;
    if (errno == EEXIST || errno == EROFS) return RM_OK;
    return TranslateLmdbError(errno);
  }
  if (Env::Default().Fchown(fd, static_cast<uid_t>(-1), data.st_gid) != 0) {
    // Not a member of the data file's group: the creator's group stays.
  }
  (void)Env::Default().Fchmod(fd, mode);
  fd_ = fd;
  return RM_OK;
}

int16_t LockFileHold::Confirm() const {
  if (fd_ < 0) return RM_OK;
  struct stat held, named;
  if (Env::Default().Fstat(fd_, &held) != 0 || Env::Default().Lstat(path_.c_str(), &named) != 0)
    return RM_ACCESS_DENIED;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? RM_OK : RM_ACCESS_DENIED;
}

void LockFileHold::Leave() { fd_ = -1; }

}  // namespace recfile
