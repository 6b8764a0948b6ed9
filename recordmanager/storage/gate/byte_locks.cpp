// byte_locks.cpp - single-byte open file description locks.
#include "byte_locks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "env.h"

namespace recfile {
namespace gate {

namespace {

// Builds lock ranges and uses them to try a lock once, to retry it until a deadline, or to ask
// whether a write lock stands in the way.
struct flock Range(short type, off_t start, off_t length) {
  // Zeroed because the F_OFD commands require l_pid to be 0.
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

}  // namespace

bool TryLock(int fd, short type, off_t start, off_t length) {
  struct flock range = Range(type, start, length);
  for (;;) {
    if (Env::Default().Lock(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool PollLock(int fd, short type, off_t start, std::chrono::steady_clock::time_point deadline) {
  std::chrono::microseconds pause(50);
  for (;;) {
    if (TryLock(fd, type, start)) return true;
    // Reads the errno TryLock left: anything but a conflict would not change by waiting.
    if (errno != EAGAIN && errno != EACCES) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // Doubles from 50 us up to 12800, then stays at 20000.
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

bool WriteLockedByOther(int fd, off_t start, off_t length) {
  // A read lock asked for conflicts with write locks only.
  struct flock range = Range(F_RDLCK, start, length);
  if (Env::Default().Lock(fd, F_OFD_GETLK, &range) != 0) return false;
  // The kernel overwrites l_type, with F_UNLCK when nothing conflicts.
  return range.l_type != F_UNLCK;
}

}  // namespace gate
}  // namespace recfile
