// gate_file.cpp - making, opening and removing NAME-gate.
#include "gate_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include "byte_locks.h"
#include "companion_owner.h"
#include "env.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {
namespace gate {

namespace {

constexpr uint32_t kMagic = 0x46474652u;  // "RFGF"
static_assert(sizeof(pthread_mutex_t) == 40, "the shared layout assumes glibc's 64-bit mutex");
static_assert(sizeof(GateLayout) == 96, "the gate file's layout is fixed");

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// Byte 0 of the gate file: read-locked by every open (gate_file.h).
constexpr off_t kLifetimeByte = 0;
// How long an opener waits for a last close under way.
constexpr std::chrono::milliseconds kCloseWait(200);
constexpr int kAttempts = 4;

bool InitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // Error-checking, so that a thread asking again for a writer it holds
  // is refused rather than left waiting for itself.
  const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                  pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

GateLayout* Map(int fd) {
  void* at = Env::Default().Map(sizeof(GateLayout), PROT_READ | PROT_WRITE, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<GateLayout*>(at);
}

// Trusted as a companion, and writable by no one the data file does not
// let write: whoever may write the gate may hold every writer out.
bool Trusted(const struct stat& st, const struct stat& data, const std::string& folder) {
  return S_ISREG(st.st_mode) && TrustedCompanion(st, data, folder) &&
         (st.st_mode & 0022 & ~data.st_mode) == 0;
}

}  // namespace

int16_t CheckGateFile(const std::string& data_path, const struct stat& data) {
  const std::string path = data_path + "-gate";
  struct stat st;
  if (Env::Default().Lstat(path.c_str(), &st) != 0) return RM_OK;
  return Trusted(st, data, FolderOf(path)) ? RM_OK : RM_ACCESS_DENIED;
}

GateFile::Outcome GateFile::Open(const std::string& data_path, const struct stat& data) {
  path_ = data_path + "-gate";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Step step = OpenExisting(data);
    if (step == Step::kAgain && fd_ < 0) step = Make(data);
    switch (step) {
      case Step::kDone:
        return Outcome::kOpened;
      case Step::kRefused:
        return Outcome::kRefused;
      case Step::kNone:
        return Outcome::kNone;
      case Step::kAgain:
        break;
    }
  }
  // The name kept changing under this opener: others are at work on it.
  return Outcome::kNone;
}

// kAgain with fd_ unset: there is none, make one. kAgain with fd_ set
// cannot happen on return (it is closed first).
GateFile::Step GateFile::OpenExisting(const struct stat& data) {
  const int fd = Env::Default().Open(path_.c_str(), kOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT) return Step::kAgain;
    if (errno == ELOOP) return Step::kRefused;
    struct stat named;
    if (Env::Default().Lstat(path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
      return Step::kRefused;
    return Step::kNone;  // no access: a gate of someone this open cannot share
  }
  struct stat st;
  if (Env::Default().Fstat(fd, &st) != 0 || !Trusted(st, data, FolderOf(path_))) {
    Env::Default().Close(fd);
    return Step::kRefused;
  }
  fd_ = fd;
  // The read lock first, then the name once more: a last closer removes
  // the name only while it can lock the byte alone.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  if (!PollLock(fd_, F_RDLCK, kLifetimeByte, deadline)) {
    Env::Default().Close(fd_);
    fd_ = -1;
    return Step::kNone;
  }
  if (!StillNamed()) {
    Env::Default().Close(fd_);  // not Close(): the name is someone else's now
    fd_ = -1;
    return Step::kAgain;
  }
  GateLayout* layout = st.st_size >= static_cast<off_t>(sizeof(GateLayout)) ? Map(fd_) : nullptr;
  if (layout != nullptr && __atomic_load_n(&layout->magic, __ATOMIC_ACQUIRE) == kMagic &&
      layout->size == sizeof(GateLayout)) {
    layout_ = layout;
    return Step::kDone;
  }
  if (layout != nullptr) Env::Default().Unmap(layout, sizeof(GateLayout));
  // Of another layout: replaced only by an open that has it alone, as no
  // other open then uses it.
  const bool alone = TryLock(fd_, F_WRLCK, kLifetimeByte);
  if (alone && StillNamed()) Env::Default().Unlink(path_.c_str());
  Env::Default().Close(fd_);
  fd_ = -1;
  return alone ? Step::kAgain : Step::kNone;
}

// A nameless file in the data file's folder, filled, or one under a
// temporary name (*temp) where the file system makes no nameless files.
int GateFile::MakeNameless(const struct stat& data, std::string* temp) {
  const mode_t mode = GateMode(data.st_mode);
  int fd = Env::Default().Open(FolderOf(path_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    *temp = path_ + ".XXXXXX";
    fd = ::mkostemp(&(*temp)[0], O_CLOEXEC);
    if (fd < 0) temp->clear();
  }
  if (fd < 0) return -1;
  // The data file's mode and group decide who may share the gate, not
  // this process's umask and group.
  if (Env::Default().Fchown(fd, static_cast<uid_t>(-1), data.st_gid) != 0) {
    // Not a member of the data file's group: the creator's group will do.
  }
  // Blocks allocated, not a hole: storing into a mapped hole that a full
  // disk cannot back ends the process with SIGBUS.
  bool ok = Env::Default().Fchmod(fd, mode) == 0 &&
            Env::Default().Ftruncate(fd, sizeof(GateLayout)) == 0 &&
            ::posix_fallocate(fd, 0, sizeof(GateLayout)) == 0;
  GateLayout* made = ok ? Map(fd) : nullptr;
  if (made != nullptr) {
    made->size = sizeof *made;
    made->region = static_cast<uint32_t>(std::random_device{}());
    ok = InitMutex(&made->writer) && InitMutex(&made->line);
    __atomic_store_n(&made->magic, kMagic, __ATOMIC_RELEASE);
    Env::Default().Unmap(made, sizeof *made);
  }
  if (made == nullptr || !ok) {
    if (!temp->empty()) Env::Default().Unlink(temp->c_str());
    Env::Default().Close(fd);
    return -1;
  }
  return fd;
}

// Links a new gate under the name; kAgain when another opener was first.
GateFile::Step GateFile::Make(const struct stat& data) {
  std::string temp;
  const int fd = MakeNameless(data, &temp);
  if (fd < 0) return Step::kNone;
  int linked = -1;
  if (temp.empty()) {
    // A nameless file is linked through its /proc name without privileges.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    linked =
        Env::Default().Linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)
      linked = Env::Default().Linkat(fd, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
  } else {
    linked = Env::Default().Link(temp.c_str(), path_.c_str());
    const int err = errno;
    Env::Default().Unlink(temp.c_str());
    errno = err;
  }
  const bool lost = linked != 0 && errno == EEXIST;
  Env::Default().Close(fd);
  // Opened again by its name, as any other opener does.
  if (linked == 0 || lost) return Step::kAgain;
  return Step::kNone;
}

bool GateFile::StillNamed() const {
  struct stat held, named;
  return Env::Default().Fstat(fd_, &held) == 0 &&
         Env::Default().Lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void GateFile::Close() {
  if (layout_ != nullptr) Env::Default().Unmap(layout_, sizeof(GateLayout));
  layout_ = nullptr;
  if (fd_ < 0) return;
  // No other open anywhere holds byte 0: nobody uses the gate now, and a
  // later opener makes a new one.
  if (TryLock(fd_, F_WRLCK, kLifetimeByte) && StillNamed()) Env::Default().Unlink(path_.c_str());
  Env::Default().Close(fd_);  // lets go of byte 0
  fd_ = -1;
}

void GateFile::Abandon() {
  if (layout_ != nullptr) Env::Default().Unmap(layout_, sizeof(GateLayout));
  layout_ = nullptr;
  if (fd_ >= 0) Env::Default().Close(fd_);
  fd_ = -1;
}

}  // namespace gate
}  // namespace recfile
