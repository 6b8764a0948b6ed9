// companion_files.h - the files kept beside a record file, opened so that
// another user cannot point them at a file of someone else's.
//
// LMDB opens a file's lock file (the name + "-lock") by name, creating it
// when missing and following a symbolic link, and writes its lock table
// into whatever it found. In a folder that several users may write (/tmp,
// a shared project folder), one of them could plant that name first: a
// link to a file of the owner's, which the owner's first open would then
// overwrite, or a lock table of their own, through which they could hold
// the file's locks or misreport its readers.
//
// Who may own a companion, the lock file as the writers' gate, is told in
// companion_owner.h.
#ifndef RECFILE_STORAGE_LMDB_COMPANION_FILES_H
#define RECFILE_STORAGE_LMDB_COMPANION_FILES_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "companion_owner.h"

namespace recfile {

// The data file's own name may be a symbolic link: a file kept elsewhere
// on purpose. Such a link is refused (RM_ACCESS_DENIED) only where the
// kernel's protected_symlinks rule would refuse it, whatever that setting
// is here: in a sticky folder that everyone may write, a link made by
// neither the user opening nor the folder's owner. Only the last part of
// the name is looked at. Answers RM_OK otherwise, also for a missing file
// (the open that follows says so).
int16_t CheckDataFileLink(const std::string& path);

// The lock file of one LMDB environment, opened by this engine before
// LMDB opens it and held until LMDB has: the descriptor keeps the checked
// file alive, and the name is looked at again afterwards.
//
// The descriptor stays open as long as the environment: LMDB's locks on
// the lock file are the process's record locks, which the close of any
// descriptor of that file would let go.
//
// LMDB opens the lock file again by name, and keeps its descriptor to
// itself (mdb_env_get_fd answers the data file's), so what is checked is
// the file under the name before and after LMDB's open. Between the two
// only someone who may rename entries in the folder can swap it; in a
// sticky folder that is the lock file's owner, who passed the rule above.
class LockFileHold {
 public:
  LockFileHold() = default;
  ~LockFileHold();
  LockFileHold(const LockFileHold&) = delete;
  LockFileHold& operator=(const LockFileHold&) = delete;

  // Opens `data_path` + "-lock" without following a link, making it when
  // missing and `create` (with the data file's permission bits and group),
  // and checks it: a link, anything but a regular file, or an owner the
  // rule above refuses answers RM_ACCESS_DENIED, with nothing written. A
  // missing lock file answers RM_OK with held() false when `create` is
  // false, and so does one that cannot be made on a read-only file system
  // (LMDB then reads without one). Other failures answer as LMDB's own
  // open of the lock file would have.
  int16_t Open(const std::string& data_path, bool create);
  bool held() const { return fd_ >= 0; }
  // The descriptor, -1 when nothing is held.
  int fd() const { return fd_; }
  // After LMDB's open: RM_ACCESS_DENIED when the name no longer stands for
  // the file checked. RM_OK when nothing is held.
  int16_t Confirm() const;
  // Leaves the descriptor open for good, as an environment abandoned
  // without closing must be: closing any descriptor of the lock file
  // drops the record locks LMDB's own descriptor holds on it.
  void Leave();

 private:
  int16_t Make(const struct stat& data, bool* read_only_folder);

  std::string path_;
  int fd_ = -1;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_COMPANION_FILES_H
