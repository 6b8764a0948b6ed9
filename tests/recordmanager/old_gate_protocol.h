// old_gate_protocol.h - the writers' gate as the builds before the gate
// file took it, written out again for the tests that run it beside this
// build's: a robust mutex in /dev/shm/recfile-gate-DEV-INO used by opens
// holding a read lock on the data file's byte 1, and a fallback writer
// holding a write lock on that byte while it writes.
#ifndef RECFILE_TESTS_RECORDMANAGER_OLD_GATE_PROTOCOL_H
#define RECFILE_TESTS_RECORDMANAGER_OLD_GATE_PROTOCOL_H

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace recfile {
namespace test {

class OldBuildOpen {
 public:
  struct Layout {
    uint32_t magic;
    uint32_t size;
    pthread_mutex_t writer;
    pthread_mutex_t line;
  };

  static std::string ObjectPath(const std::string& data) {
    struct stat st {};
    ::stat(data.c_str(), &st);
    char name[96];
    std::snprintf(name, sizeof name, "/dev/shm/recfile-gate-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return name;
  }

  // Opens as the old build did; `fallback` skips the object, as the old
  // build did where it could not make or use one.
  OldBuildOpen(const std::string& data, bool fallback) : object_(ObjectPath(data)) {
    fd_ = ::open(data.c_str(), O_RDWR | O_CLOEXEC);
    if (fallback || !Poll(F_RDLCK, Deadline(200))) return;
    gate_ = OpenOrMake();
    if (gate_ == nullptr) Set(F_UNLCK);
  }
  ~OldBuildOpen() {
    if (gate_ != nullptr) {
      ::munmap(gate_, sizeof *gate_);
      if (Set(F_WRLCK)) ::unlink(object_.c_str());
    }
    ::close(fd_);
  }
  bool shared() const { return gate_ != nullptr; }

  bool Lock(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (gate_ == nullptr) return Poll(F_WRLCK, deadline);
    for (;;) {
      int rc = pthread_mutex_trylock(&gate_->writer);
      if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&gate_->writer);
      if (rc == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  void Unlock() {
    if (gate_ == nullptr) {
      Set(F_UNLCK);
    } else {
      pthread_mutex_unlock(&gate_->writer);
    }
  }

 private:
  static std::chrono::steady_clock::time_point Deadline(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  bool Set(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 1;
    range.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }
  bool Poll(short type, std::chrono::steady_clock::time_point deadline) {
    while (!Set(type)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
  Layout* Map(int fd) {
    void* at = ::mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<Layout*>(at);
  }
  // The object whole under its name: made nameless and linked, as before.
  Layout* OpenOrMake() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int fd = ::open(object_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        Layout* gate = Map(fd);
        if (gate != nullptr && gate->magic == kMagic) return gate;
        if (gate != nullptr) ::munmap(gate, sizeof *gate);
        return nullptr;
      }
      fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, sizeof(Layout)) != 0) return nullptr;
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      Layout* made = static_cast<Layout*>(
          ::mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&made->writer, &attr);
      pthread_mutex_init(&made->line, &attr);
      pthread_mutexattr_destroy(&attr);
      made->size = sizeof(Layout);
      made->magic = kMagic;
      const bool linked =
          ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, object_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      ::close(fd);
      if (linked) return made;
      ::munmap(made, sizeof *made);
    }
    return nullptr;
  }

  static constexpr uint32_t kMagic = 0x52464757u;  // "RFGW"
  std::string object_;
  int fd_ = -1;
  Layout* gate_ = nullptr;
};

}  // namespace test
}  // namespace recfile

#endif  // RECFILE_TESTS_RECORDMANAGER_OLD_GATE_PROTOCOL_H
