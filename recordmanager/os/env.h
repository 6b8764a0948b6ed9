// env.h - the one seam between the record manager's own code and the
// operating system: every system call the record layer, the table engine,
// the stores and the gate make for themselves goes through an Env.
//
// Why one seam: a test can stand an Env of its own in, to fail a flush,
// a rename or a fork at the moment it wants, and a port to another system
// changes this file's source and nothing else. What LMDB and libpq do
// inside their own calls is theirs, and does not pass here.
//
// Every call behaves as the POSIX call of the same name: it answers what
// that call answers and leaves errno as it would, so that the code above
// keeps reading errno to choose its RM_* status. Calls are restarted after
// EINTR where POSIX would have the caller do it (Open, Close excepted,
// Read, Write, PRead, Fsync, Fdatasync, Flock, Lock, WaitPid); a caller
// never sees EINTR.
//
// Threads: Env::Default() may be used from any thread at once. An Env put
// in place with ScopedEnvForTesting must be too.
#ifndef RECFILE_RECORDMANAGER_OS_ENV_H
#define RECFILE_RECORDMANAGER_OS_ENV_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace recfile {

class Env {
 public:
  virtual ~Env() = default;

  // The Env in use: the system's own, unless a test put another in place.
  static Env& Default();

  // Files and descriptors.
  virtual int Open(const char* path, int flags, mode_t mode = 0);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buffer, size_t n);
  virtual ssize_t Write(int fd, const void* buffer, size_t n);
  // Reads exactly `n` bytes at `at`, through short reads: false on an
  // error or when the file ends first.
  virtual bool ReadFully(int fd, void* buffer, size_t n, off_t at);
  // Writes exactly `n` bytes at `at`, through short writes: false on an
  // error (errno tells which).
  virtual bool WriteFully(int fd, const void* buffer, size_t n, off_t at);
  virtual int Stat(const char* path, struct stat* st);
  virtual int Lstat(const char* path, struct stat* st);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  virtual int Ftruncate(int fd, off_t length);
  // fallocate(2) with FALLOC_FL_KEEP_SIZE: blocks for [at, at + length)
  // without changing the file's length.
  virtual int AllocateKeepingSize(int fd, off_t at, off_t length);
  virtual int Fstatvfs(int fd, struct statvfs* st);
  // getrlimit(2) of RLIMIT_FSIZE: the longest file this process may write.
  virtual int FileSizeLimit(struct rlimit* limit);
  virtual int Access(const char* path, int mode);
  // The path with every link and "." or ".." resolved; empty on failure.
  virtual std::string RealPath(const char* path);

  // Names.
  virtual int Rename(const char* from, const char* to);
  virtual int Link(const char* from, const char* to);
  virtual int Linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  virtual int Unlink(const char* path);
  // mkostemp(3): fills the template's XXXXXX and answers the descriptor.
  virtual int MakeTemporary(std::string* path_template, int flags);

  // Shared maps of a file (mmap(2) with MAP_SHARED), and their end.
  virtual void* Map(size_t length, int protection, int fd, off_t offset);
  virtual int Unmap(void* at, size_t length);

  // Flushes.
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);

  // Locks: flock(2), and fcntl(2) with F_OFD_SETLK, F_OFD_GETLK or the
  // classic F_SETLK / F_GETLK (`command`).
  virtual int Flock(int fd, int operation);
  virtual int Lock(int fd, int command, struct flock* range);

  // Processes.
  virtual int Pipe(int fds[2]);
  virtual pid_t Fork();
  virtual pid_t WaitPid(pid_t pid, int* status, int options);
  virtual int Kill(pid_t pid, int signal);
};

// Puts `env` in place of the system's own for as long as this lives.
// Tests only; not while another thread uses the record manager.
class ScopedEnvForTesting {
 public:
  explicit ScopedEnvForTesting(Env* env);
  ~ScopedEnvForTesting();
  ScopedEnvForTesting(const ScopedEnvForTesting&) = delete;
  ScopedEnvForTesting& operator=(const ScopedEnvForTesting&) = delete;

 private:
  Env* previous_;
};

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_OS_ENV_H
