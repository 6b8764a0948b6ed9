// abandon.cpp - letting go of LMDB's writer lock, and of the
// environment, after a write transaction faulted on a damaged page.
//
// Such a transaction cannot be aborted (page_guard.h), yet the writer lock
// it holds - a robust process-shared mutex in the lock file - must be let
// go, or every writer in every other process waits for it as long as this
// process lives (a robust mutex is freed when its owner dies, not when it
// jumps). LMDB has no call for it, so the lock is found where LMDB keeps it:
// its environment's first fields name the lock file's map, whose header
// holds the reader table's mutex and then, on the next cache line, the
// writer's. The layouts copied here are those of one LMDB and one C
// library, checked exactly against the ones running before anything is
// read; every step is then checked against what the public calls tell and
// what the lock file's header must hold; if any check fails, nothing is
// touched and the lock stays held.
#include "abandon.h"

#include <gnu/libc-version.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace recfile {
namespace lmdb {

namespace {

// The versions whose layouts are copied below.
constexpr int kLmdbMajor = 0;
constexpr int kLmdbMinor = 9;
constexpr int kLmdbPatch = 24;
constexpr const char* kLibcVersion = "2.36";

bool RunningLmdbIsCopied() {
  int major = -1;
  int minor = -1;
  int patch = -1;
  mdb_version(&major, &minor, &patch);
  return IsCopiedLmdbLayout(major, minor, patch);
}

// The first fields of LMDB's environment (mdb.c, struct MDB_env), data
// format 1, lock format 1: what is checked and what is found.
struct EnvironmentHead {
  int fd;  // the data file, as mdb_env_get_fd() tells
  int lock_fd;
  int meta_fd;
  uint32_t flags;
  unsigned page_size;
  unsigned system_page_size;
  unsigned max_readers;  // as mdb_env_get_maxreaders() tells
  int close_readers;
  unsigned tables;
  unsigned max_tables;
  pid_t pid;         // this process
  const char* path;  // as mdb_env_get_path() tells
  const char* map;
  const uint8_t* lock_map;  // the lock file's header
};
static_assert(offsetof(EnvironmentHead, path) == 48 && offsetof(EnvironmentHead, lock_map) == 64,
              "LMDB's environment begins with eleven 32-bit fields, then pointers");

constexpr uint32_t kLockMagic = 0xBEEFC0DEu;
// Lock format 1, with readers' process locks (bit 16).
constexpr uint32_t kLockFormat = 0x10001u;
constexpr size_t kCacheLine = 64;
// The header's first cache lines: magic, format, the readers' mutex, the
// last transaction id and the count of reader slots; then the writer's mutex.
constexpr size_t kWriterMutexAt =
    (4 + 4 + sizeof(pthread_mutex_t) + 8 + 4 + kCacheLine - 1) / kCacheLine * kCacheLine;

// The environment's first fields, when they agree with what the public
// calls tell and the lock file's header holds.
bool CheckedHead(MDB_env* env, EnvironmentHead* out) {
  if (!RunningLmdbIsCopied()) return false;
  EnvironmentHead& head = *out;
  std::memcpy(&head, env, sizeof head);
  int fd = -1;
  unsigned max_readers = 0;
  const char* path = nullptr;
  if (mdb_env_get_fd(env, &fd) != 0 || mdb_env_get_maxreaders(env, &max_readers) != 0 ||
      mdb_env_get_path(env, &path) != 0) {
    return false;
  }
  if (head.fd != fd || head.max_readers != max_readers || head.path != path ||
      head.pid != ::getpid() || head.lock_map == nullptr) {
    return false;
  }
  uint32_t magic_and_format[2];
  std::memcpy(magic_and_format, head.lock_map, sizeof magic_and_format);
  return magic_and_format[0] == kLockMagic && magic_and_format[1] == kLockFormat;
}

// The writer's mutex; its offset in the header follows the C library's
// size of a mutex, and its owner is read from the C library's fields.
pthread_mutex_t* FindWriterMutex(MDB_env* env) {
  EnvironmentHead head;
  if (!IsCopiedLibcLayout(gnu_get_libc_version()) || !CheckedHead(env, &head)) return nullptr;
  return reinterpret_cast<pthread_mutex_t*>(const_cast<uint8_t*>(head.lock_map) + kWriterMutexAt);
}

}  // namespace

bool IsCopiedLmdbLayout(int major, int minor, int patch) {
  return major == kLmdbMajor && minor == kLmdbMinor && patch == kLmdbPatch;
}

bool IsCopiedLibcLayout(const char* version) {
  return version != nullptr && std::strcmp(version, kLibcVersion) == 0;
}

WriterLock ReleaseFaultedWriterLock(MDB_env* env) {
  pthread_mutex_t* mutex = FindWriterMutex(env);
  if (mutex == nullptr) return WriterLock::kLeftHeld;
  // Only a lock this thread holds: the fault may have come before the
  // transaction took it or after its commit let it go.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (mutex->__data.__owner != self) return WriterLock::kNotHeld;
  return pthread_mutex_unlock(mutex) == 0 ? WriterLock::kReleased : WriterLock::kLeftHeld;
}

void LeaveAbandonedEnvironment(MDB_env* env, uintptr_t map_start, size_t map_size) {
  EnvironmentHead head;
  if (!CheckedHead(env, &head)) return;
  // Only the map this process found for the file, and only when LMDB's
  // own record of its map agrees: never an address read from the file.
  if (map_start != 0 && map_size != 0 && reinterpret_cast<uintptr_t>(head.map) == map_start) {
    ::munmap(const_cast<char*>(head.map), map_size);
  }
  if (head.meta_fd >= 0 && head.meta_fd != head.fd) ::close(head.meta_fd);
  if (head.lock_fd >= 0 && head.lock_fd != head.fd) ::close(head.lock_fd);
  if (head.fd >= 0) ::close(head.fd);
}

}  // namespace lmdb
}  // namespace recfile
