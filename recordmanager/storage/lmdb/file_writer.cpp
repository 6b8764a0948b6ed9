// file_writer.cpp - the gate a change or a transaction passes to write a
// file (file_writer.h tells what it guarantees and how it falls back).
#include "file_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>

#include "companion_files.h"

namespace recfile {

// The shared object's whole content. `magic` is written last before the
// object is linked under its public name, and checked by every opener.
struct GateObject {
  uint32_t magic;
  uint32_t size;          // sizeof(GateObject) of the build that made it
  pthread_mutex_t mutex;  // the writer
  pthread_mutex_t line;   // held by the one waiter that tries the writer
};

namespace {

constexpr uint32_t kGateMagic = 0x52464757u;  // "RFGW"
static_assert(sizeof(pthread_mutex_t) == 40, "the shared layout assumes glibc's 64-bit mutex");
static_assert(sizeof(GateObject) == 88, "the shared object's layout is fixed");

using Clock = std::chrono::steady_clock;

// How long an open waits for a fallback writer's change, or another
// open's last close, before it takes the fallback gate itself.
constexpr std::chrono::milliseconds kOpenWait(200);

// The pauses of the waiter that tries a held writer again: also the
// longest a freed writer may stay unused while someone waits for it.
constexpr std::chrono::microseconds kFirstPause(50);
constexpr std::chrono::microseconds kLongestPause(1000);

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

// Polls for the lock on the second byte until `deadline`, with a growing
// pause: the kernel has no timed wait for these locks. True also where
// the file system has no such locks at all.
bool PollFileLock(int fd, short type, Clock::time_point deadline) {
  std::chrono::microseconds pause(50);
  for (;;) {
    if (TryFileLock(fd, type)) return true;
    if (errno != EAGAIN && errno != EACCES) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

std::string GateName(const struct stat& st) {
  char name[64];
  std::snprintf(name, sizeof name, "/recfile-gate-%llx-%llx",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

GateObject* MapGate(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(GateObject))) {
    return nullptr;
  }
  void* at = ::mmap(nullptr, sizeof(GateObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return static_cast<GateObject*>(at);
}

void UnmapGate(GateObject* gate) { ::munmap(gate, sizeof *gate); }

// Whether an object found under the gate's name may be trusted: owned as
// any companion of the data file must be (companion_files.h), and writable
// by no one the data file does not let write. The name can be guessed, so
// another user may have put something there first; such an object is
// never used.
bool Trusted(int fd, const struct stat& file) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!TrustedCompanion(st, file, "/dev/shm")) return false;
  return (st.st_mode & 0022 & ~file.st_mode) == 0;
}

// Opens the existing object; null when there is none (errno ENOENT), it
// is not ours (EPERM, EACCES) or it is ours but not a gate of this layout
// (EPROTO).
GateObject* OpenExisting(const std::string& name, const struct stat& file) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return nullptr;
  if (!Trusted(fd, file)) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  GateObject* gate = MapGate(fd);
  ::close(fd);  // the mapping stays
  if (gate == nullptr) {
    errno = EPROTO;  // too short to be one
    return nullptr;
  }
  const uint32_t magic = __atomic_load_n(&gate->magic, __ATOMIC_ACQUIRE);
  if (magic != kGateMagic || gate->size != sizeof *gate) {
    UnmapGate(gate);
    errno = EPROTO;
    return nullptr;
  }
  return gate;
}

// Removes an object of ours that is no gate of this layout (an older
// build's, or one left by a killed process for a file that had this inode
// before), but only while no other open has the file: this open's read
// lock on the second byte becomes a write lock only then, and no opener
// maps an object without holding that read lock. Left in place, such an
// object would keep every later open on the fallback gate.
bool RemoveForeignGate(int fd, const std::string& name) {
  if (!TryFileLock(fd, F_WRLCK)) return false;
  const bool removed = ::shm_unlink(name.c_str()) == 0 || errno == ENOENT;
  TryFileLock(fd, F_RDLCK);  // back to the read lock every open holds
  return removed;
}

bool InitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // Error-checking, so that a thread asking again for a writer it holds
  // is refused rather than left waiting for itself.
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Makes the object whole as a nameless file in /dev/shm (where glibc keeps
// shared memory objects), then links it under its name, which fails if
// another opener was first; a process killed on the way leaves nothing.
// Answers true with `*gate` null when it lost that race.
bool MakeGate(const std::string& name, const struct stat& file, GateObject** gate) {
  const mode_t mode = file.st_mode & 0666;
  const int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The data file's mode and group decide who may share the gate, not
  // this process's umask.
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && ::fchown(fd, static_cast<uid_t>(-1), file.st_gid) != 0) {
    // Not a member of the file's group: the creator's group will do.
  }
  ok = ok && ::ftruncate(fd, sizeof(GateObject)) == 0;
  GateObject* made = ok ? MapGate(fd) : nullptr;
  if (made != nullptr) {
    made->size = sizeof *made;
    ok = InitMutex(&made->mutex) && InitMutex(&made->line);
    __atomic_store_n(&made->magic, kGateMagic, __ATOMIC_RELEASE);
  }
  // Linking a nameless file needs its /proc name without privileges.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const bool linked = made != nullptr && ok &&
                      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, ("/dev/shm" + name).c_str(),
                               AT_SYMLINK_FOLLOW) == 0;
  const bool lost = !linked && errno == EEXIST;
  ::close(fd);
  if (!linked) {
    if (made != nullptr) UnmapGate(made);
    *gate = nullptr;
    return lost;
  }
  *gate = made;
  return true;
}

// `fd` is the data file, read-locked on its second byte.
GateObject* OpenGate(int fd, const struct stat& file, std::string* name) {
  *name = GateName(file);
  for (int attempt = 0; attempt < 3; ++attempt) {
    errno = 0;
    if (GateObject* gate = OpenExisting(*name, file)) return gate;
    if (errno == EPROTO) {
      if (!RemoveForeignGate(fd, *name)) return nullptr;
      continue;
    }
    if (errno != ENOENT) return nullptr;  // there, but not to be shared
    GateObject* gate = nullptr;
    if (!MakeGate(*name, file, &gate)) return nullptr;
    if (gate != nullptr) return gate;
  }
  return nullptr;
}

// Takes a place at the head of the line of waiters, until `deadline`. A
// waiter that died there leaves it to the next.
int EnterLine(pthread_mutex_t* line, Clock::time_point deadline) {
  const auto since_epoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  struct timespec until {};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  // steady_clock is CLOCK_MONOTONIC.
  int rc = pthread_mutex_clocklock(line, CLOCK_MONOTONIC, &until);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(line);
  return rc;
}

// Waits for a held gate. Only the waiter at the head of the line tries the
// writer, again after a growing pause; the others sleep in the line's
// queue, which wakes one of them each time the head is served. Waiters
// queued on the writer itself would make every unlock a wake-up call and
// hand the gate from process to process at each change (several writers
// then kept a quarter to a half of one writer's rate); every waiter trying
// on its own would leave a freed writer unused for as long as the longest
// of their pauses. One writer's rate is what several can have at most:
// the holder runs on at the free gate's cost, and a freed gate is taken
// within one short pause.
int AwaitShared(GateObject* gate, Clock::time_point deadline) {
  int rc = EnterLine(&gate->line, deadline);
  if (rc == ETIMEDOUT) return EBUSY;
  if (rc != 0) return rc;
  std::chrono::microseconds pause = kFirstPause;
  for (;;) {
    rc = pthread_mutex_trylock(&gate->mutex);
    if (rc != EBUSY || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  pthread_mutex_unlock(&gate->line);
  return rc;
}

}  // namespace

FileWriter::FileWriter(const std::string& path, bool writable) {
  if (!writable) return;
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return;
  // The read lock comes before the object is opened, and is held as long
  // as it is mapped: a last closer unlinks the object only while it can
  // lock the byte alone (below), so no opener maps an object on its way
  // out. A file system without these locks never sees it unlinked.
  struct stat file;
  if (::fstat(fd_, &file) != 0) return;
  if (!PollFileLock(fd_, F_RDLCK, Clock::now() + kOpenWait)) return;
  gate_ = OpenGate(fd_, file, &gate_name_);
  if (gate_ == nullptr) TryFileLock(fd_, F_UNLCK);
}

FileWriter::~FileWriter() {
  if (gate_ != nullptr) {
    UnmapGate(gate_);
    // No other open anywhere holds the byte: nobody uses the object now,
    // and a later opener makes a new one.
    if (TryFileLock(fd_, F_WRLCK)) ::shm_unlink(gate_name_.c_str());
  }
  if (fd_ >= 0) ::close(fd_);  // lets go of the second byte's lock
}

bool FileWriter::Lock(std::chrono::milliseconds wait) {
  return gate_ != nullptr ? LockShared(wait) : LockFallback(wait);
}

// A free gate costs the try alone; the clock is read only to wait.
bool FileWriter::LockShared(std::chrono::milliseconds wait) {
  pthread_mutex_t* mutex = &gate_->mutex;
  int rc = pthread_mutex_trylock(mutex);
  if (rc == EBUSY && wait.count() > 0) rc = AwaitShared(gate_, Clock::now() + wait);
  // The holder died: the file is as LMDB's own recovery and the
  // transaction log leave it, so the gate is simply taken over.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
  return rc == 0;
}

bool FileWriter::LockFallback(std::chrono::milliseconds wait) {
  Clock::time_point deadline{};
  bool deadline_set = false;
  auto until = [&] {
    if (!deadline_set) deadline = Clock::now() + wait;
    deadline_set = true;
    return deadline;
  };
  if (!mutex_.try_lock() && !mutex_.try_lock_until(until())) return false;
  if (fd_ < 0) return true;
  // A file system without these locks leaves the mutex, which still
  // orders this process's writers; LMDB's own lock orders the rest.
  if (TryFileLock(fd_, F_WRLCK) || (errno != EAGAIN && errno != EACCES)) return true;
  if (PollFileLock(fd_, F_WRLCK, until())) return true;
  mutex_.unlock();
  return false;
}

void FileWriter::Unlock() {
  if (gate_ != nullptr) {
    pthread_mutex_unlock(&gate_->mutex);
    return;
  }
  if (fd_ >= 0) TryFileLock(fd_, F_UNLCK);
  mutex_.unlock();
}

}  // namespace recfile
