// env.cpp - the system's own Env: the POSIX calls, restarted after EINTR.
#include "env.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace recfile {

namespace {

// Runs the call again for as long as it fails with EINTR, and hands back the first other result
// with errno as the call left it. The callable may run several times, so it must issue the same
// request each time; the lambdas below capture their arguments by reference for that.
template <typename Call>
auto Restarted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    // errno is looked at only after a negative result: a successful call need not clear it, so an
    // old EINTR could still be there.
    if (result >= 0 || errno != EINTR) return result;
  }
}

Env* SystemEnv() {
  static Env* env = new Env();  // never destroyed: used until the process ends
  return env;
}

// Null means that no replacement is in place, and Default() falls back to SystemEnv().
std::atomic<Env*> g_env{nullptr};

}  // namespace

Env& Env::Default() {
  // Pairs with the release in ScopedEnvForTesting: a thread that sees the new pointer also sees
  // the object behind it fully built.
  Env* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? *env : *SystemEnv();
}

// An open is not restarted: on a FIFO or a device it may have had effects.
int Env::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// Linux closes the descriptor even when close() answers EINTR: a second
// close could close someone else's.
int Env::Close(int fd) { return ::close(fd); }

ssize_t Env::Read(int fd, void* buffer, size_t n) {
  return Restarted([&] { return ::read(fd, buffer, n); });
}

ssize_t Env::Write(int fd, const void* buffer, size_t n) {
  return Restarted([&] { return ::write(fd, buffer, n); });
}

// Each short read moves the buffer, the count and the offset on together: if 60 of 100 bytes at
// 4096 arrive, the next pread asks for 40 at 4156. On false the buffer may be partly filled, and
// at end of file errno is not set.
bool Env::ReadFully(int fd, void* buffer, size_t n, off_t at) {
  auto* out = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = Restarted([&] { return ::pread(fd, out, n, at); });
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

bool Env::WriteFully(int fd, const void* buffer, size_t n, off_t at) {
  const auto* in = static_cast<const char*>(buffer);
  while (n > 0) {
    const ssize_t put = Restarted([&] { return ::pwrite(fd, in, n, at); });
    if (put < 0) return false;
    // Going round again on zero progress could loop forever. Zero is no error to pwrite, so errno
    // is set here for the caller to read.
    if (put == 0) {
      errno = EIO;
      return false;
    }
    in += put;
    n -= static_cast<size_t>(put);
    at += put;
  }
  return true;
}

int Env::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Env::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int Env::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Env::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Env::Fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int Env::Ftruncate(int fd, off_t length) {
  return Restarted([&] { return ::ftruncate(fd, length); });
}
int Env::AllocateKeepingSize(int fd, off_t at, off_t length) {
  return Restarted([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, length); });
}
int Env::Fstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }
int Env::FileSizeLimit(struct rlimit* limit) { return ::getrlimit(RLIMIT_FSIZE, limit); }
int Env::Access(const char* path, int mode) { return ::access(path, mode); }

std::string Env::RealPath(const char* path) {
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return std::string();
  return resolved;
}

int Env::Rename(const char* from, const char* to) { return ::rename(from, to); }
int Env::Link(const char* from, const char* to) { return ::link(from, to); }
int Env::Linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int Env::Unlink(const char* path) { return ::unlink(path); }

// mkostemp overwrites the XXXXXX inside the string's own buffer, so the caller finds the chosen
// name in path_template afterwards.
int Env::MakeTemporary(std::string* path_template, int flags) {
  return ::mkostemp(&(*path_template)[0], flags);
}

// Failure is MAP_FAILED, not a null pointer.
void* Env::Map(size_t length, int protection, int fd, off_t offset) {
  return ::mmap(nullptr, length, protection, MAP_SHARED, fd, offset);
}
int Env::Unmap(void* at, size_t length) { return ::munmap(at, length); }

int Env::Fsync(int fd) {
  return Restarted([&] { return ::fsync(fd); });
}

int Env::Fdatasync(int fd) {
  return Restarted([&] { return ::fdatasync(fd); });
}

int Env::Flock(int fd, int operation) {
  return Restarted([&] { return ::flock(fd, operation); });
}

int Env::Lock(int fd, int command, struct flock* range) {
  return Restarted([&] { return ::fcntl(fd, command, range); });
}

int Env::Pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
pid_t Env::Fork() { return ::fork(); }

// With WNOHANG, a 0 for "no child has changed state yet" is returned at once, not retried.
pid_t Env::WaitPid(pid_t pid, int* status, int options) {
  return Restarted([&] { return ::waitpid(pid, status, options); });
}

int Env::Kill(pid_t pid, int signal) { return ::kill(pid, signal); }

// Swaps and remembers the former Env in one step, so nested scopes work if they end in reverse
// order. The pointer is not owned: env must outlive this scope.
ScopedEnvForTesting::ScopedEnvForTesting(Env* env)
    : previous_(g_env.exchange(env, std::memory_order_acq_rel)) {}

ScopedEnvForTesting::~ScopedEnvForTesting() { g_env.store(previous_, std::memory_order_release); }

}  // namespace recfile
