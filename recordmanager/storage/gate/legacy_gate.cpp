// legacy_gate.cpp - the earlier builds' gate object in /dev/shm, joined
// while it exists and removed once no open of any build uses it.
#include "legacy_gate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "byte_locks.h"
#include "companion_owner.h"
#include "env.h"

namespace recfile {
namespace gate {

// The earlier builds' object, as they laid it out.
struct LegacyLayout {
  uint32_t magic;
  uint32_t size;
  pthread_mutex_t writer;
  pthread_mutex_t line;
};

namespace {

constexpr uint32_t kLegacyMagic = 0x52464757u;  // "RFGW"
static_assert(sizeof(LegacyLayout) == 88, "the earlier builds' layout");

template <size_t N>
void ObjectPath(const struct stat& data, char (&name)[N]) {
  static_assert(N >= sizeof "/dev/shm/recfile-gate-" + 2 * 16 + 1, "room for both numbers");
  std::snprintf(name, N, "/dev/shm/recfile-gate-%llx-%llx",
                static_cast<unsigned long long>(data.st_dev),
                static_cast<unsigned long long>(data.st_ino));
}

// As the earlier builds judged it: an object they would use.
bool Trusted(const struct stat& st, const struct stat& data) {
  // The folder's name is short enough to be held without allocating.
  return S_ISREG(st.st_mode) && TrustedCompanion(st, data, "/dev/shm") &&
         (st.st_mode & 0022 & ~data.st_mode) == 0;
}

// Whether no other open of any build holds byte 1: this open's read lock
// becomes a write lock only then, and goes back to a read lock after.
template <typename Use>
void IfAlone(int fd, Use use) {
  if (!TryLock(fd, F_WRLCK, kWriterByte)) return;
  use();
  TryLock(fd, F_RDLCK, kWriterByte);
}

}  // namespace

LegacyGate::~LegacyGate() {
  if (gate_ != nullptr) Env::Default().Unmap(gate_, sizeof *gate_);
}

void LegacyGate::Look(int fd, const struct stat& data) {
  if (gate_ != nullptr) return;
  char path[sizeof path_];
  ObjectPath(data, path);
  const int object = Env::Default().Open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (object < 0) return;  // none, or one earlier builds could not use either
  struct stat st;
  if (Env::Default().Fstat(object, &st) != 0 || !Trusted(st, data)) {
    // Earlier builds fall back from it to the lock on byte 1, which this
    // build's read lock keeps out.
    Env::Default().Close(object);
    return;
  }
  bool removed = false;
  IfAlone(fd, [&] { removed = Env::Default().Unlink(path) == 0; });
  void* at = removed || st.st_size < static_cast<off_t>(sizeof(LegacyLayout))
                 ? MAP_FAILED
                 : Env::Default().Map(sizeof(LegacyLayout), PROT_READ | PROT_WRITE, object, 0);
  Env::Default().Close(object);  // the mapping stays
  if (at == MAP_FAILED) return;
  auto* gate = static_cast<LegacyLayout*>(at);
  if (__atomic_load_n(&gate->magic, __ATOMIC_ACQUIRE) != kLegacyMagic ||
      gate->size != sizeof *gate) {
    Env::Default().Unmap(gate, sizeof *gate);  // earlier builds fall back from it too
    return;
  }
  gate_ = gate;
  std::memcpy(path_, path, sizeof path_);
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

bool LegacyGate::Take(std::chrono::steady_clock::time_point deadline) {
  std::chrono::microseconds pause(50);
  for (;;) {
    int rc = pthread_mutex_trylock(&gate_->writer);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&gate_->writer);
    if (rc != EBUSY) return rc == 0;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
}

void LegacyGate::Give() { pthread_mutex_unlock(&gate_->writer); }

void LegacyGate::Leave(int fd) {
  if (gate_ == nullptr) return;
  Env::Default().Unmap(gate_, sizeof *gate_);
  gate_ = nullptr;
  IfAlone(fd, [&] {
    // Only the object this open used, still under its name.
    struct stat st;
    if (Env::Default().Lstat(path_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
      Env::Default().Unlink(path_);
    }
  });
}

}  // namespace gate
}  // namespace recfile
