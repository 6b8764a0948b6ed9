// writer_gate.cpp - the gate a change or a transaction passes to write a
// file (writer_gate.h tells what it guarantees and how it falls back).
#include "writer_gate.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "byte_locks.h"
#include "env.h"
#include "rmcall.h"

namespace recfile {

namespace {

using Clock = std::chrono::steady_clock;
using gate::GateLayout;

// How long an open waits for a fallback writer's change before it takes
// the fallback gate itself.
constexpr std::chrono::milliseconds kOpenWait(200);

// The pauses of the waiter that tries a held writer again: also the
// longest a freed writer may stay unused while someone waits for it.
constexpr std::chrono::microseconds kFirstPause(50);
constexpr std::chrono::microseconds kLongestPause(1000);

// How often a writer looks for an earlier build's gate object, on the
// coarse clock: it costs a few nanoseconds where the precise one costs
// tens, which a free gate would feel.
constexpr int64_t kLegacyLookNs = 100 * 1000 * 1000;

int64_t CoarseNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

// Tries for a byte of the gate's region: at most this many, from one
// chosen by the process, so that opens of one gate seldom meet.
constexpr int kPresenceTries = 64;

off_t RegionStart(const GateLayout* gate) {
  return gate::kPresenceBase +
         static_cast<off_t>(gate->region % gate::kPresenceRegions) * gate::kPresenceRegionSize;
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
// queue, which wakes one of them each time the head is served. One
// writer's rate is what several can have at most: the holder runs on at
// the free gate's cost, and a freed gate is taken within one short pause.
int AwaitShared(GateLayout* gate, Clock::time_point deadline) {
  int rc = EnterLine(&gate->line, deadline);
  if (rc == ETIMEDOUT) return EBUSY;
  if (rc != 0) return rc;
  std::chrono::microseconds pause = kFirstPause;
  for (;;) {
    rc = pthread_mutex_trylock(&gate->writer);
    if (rc != EBUSY || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  pthread_mutex_unlock(&gate->line);
  return rc;
}

}  // namespace

LocalWriterGate::LocalWriterGate(const std::string& path, bool writable) {
  if (!writable) return;
  fd_ = Env::Default().Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0 || Env::Default().Fstat(fd_, &data_) != 0) return;
  // The read lock on byte 1 first: held for as long as the shared gate
  // is used, it keeps every fallback writer out. A fallback writer at work
  // now makes this open fall back too.
  if (!gate::PollLock(fd_, F_RDLCK, gate::kWriterByte, Clock::now() + kOpenWait)) return;
  OpenShared(path);
  if (gate_ == nullptr) gate::TryLock(fd_, F_UNLCK, gate::kWriterByte);
}

void LocalWriterGate::OpenShared(const std::string& path) {
  switch (file_.Open(path, data_)) {
    case gate::GateFile::Outcome::kOpened:
      break;
    case gate::GateFile::Outcome::kRefused:
      status_ = RM_ACCESS_DENIED;
      return;
    case gate::GateFile::Outcome::kNone:
      return;
  }
  gate_ = file_.layout();
  if (!TakePresence()) {
    gate_ = nullptr;
    file_.Close();
    return;
  }
  legacy_.Look(fd_, data_);
  next_look_ = CoarseNow() + kLegacyLookNs;
}

// Takes a byte of the gate's region, then looks for opens of another
// gate file (writer_gate.h); false when there are some.
bool LocalWriterGate::TakePresence() {
  const off_t region = RegionStart(gate_);
  const auto first = static_cast<off_t>(static_cast<uint32_t>(::getpid()) * 2654435761u);
  for (int i = 0; i < kPresenceTries && presence_ < 0; ++i) {
    const off_t byte = region + (first + i) % gate::kPresenceRegionSize;
    if (gate::TryLock(fd_, F_WRLCK, byte)) presence_ = byte;
  }
  const off_t end = gate::kPresenceBase + gate::kPresenceRegions * gate::kPresenceRegionSize;
  const off_t after = region + gate::kPresenceRegionSize;
  const bool others =
      gate::WriteLockedByOther(fd_, gate::kPresenceBase, region - gate::kPresenceBase) ||
      gate::WriteLockedByOther(fd_, after, end - after);
  if (!others) return true;
  if (presence_ >= 0) gate::TryLock(fd_, F_UNLCK, presence_);
  presence_ = -1;
  return false;
}

LocalWriterGate::~LocalWriterGate() {
  if (gate_ != nullptr) {
    if (presence_ >= 0) gate::TryLock(fd_, F_UNLCK, presence_);
    legacy_.Leave(fd_);
    file_.Close();
  }
  if (fd_ >= 0) Env::Default().Close(fd_);  // lets go of byte 1
}

bool LocalWriterGate::Lock(std::chrono::milliseconds wait) {
  return gate_ != nullptr ? LockShared(wait) : LockFallback(wait);
}

// A free gate costs the try and a look at the coarse clock, which says
// when to look for an earlier build's object again.
bool LocalWriterGate::LockShared(std::chrono::milliseconds wait) {
  pthread_mutex_t* writer = &gate_->writer;
  int rc = pthread_mutex_trylock(writer);
  if (rc == EBUSY && wait.count() > 0) rc = AwaitShared(gate_, Clock::now() + wait);
  // The holder died: the file is as LMDB's own recovery and the
  // transaction log leave it, so the gate is simply taken over.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(writer);
  if (rc != 0) return false;
  if (TakeLegacy(wait)) return true;
  pthread_mutex_unlock(writer);
  return false;
}

// Under the shared writer, so one thread at a time.
bool LocalWriterGate::TakeLegacy(std::chrono::milliseconds wait) {
  if (!legacy_.found()) {
    const int64_t now = CoarseNow();
    if (now < next_look_) return true;
    next_look_ = now + kLegacyLookNs;
    legacy_.Look(fd_, data_);
    if (!legacy_.found()) return true;
  }
  return legacy_.Take(Clock::now() + wait);
}

bool LocalWriterGate::LockFallback(std::chrono::milliseconds wait) {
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
  if (gate::TryLock(fd_, F_WRLCK, gate::kWriterByte) || (errno != EAGAIN && errno != EACCES)) {
    return true;
  }
  if (gate::PollLock(fd_, F_WRLCK, gate::kWriterByte, until())) return true;
  mutex_.unlock();
  return false;
}

void LocalWriterGate::Unlock() {
  if (gate_ != nullptr) {
    if (legacy_.found()) legacy_.Give();
    pthread_mutex_unlock(&gate_->writer);
    return;
  }
  if (fd_ >= 0) gate::TryLock(fd_, F_UNLCK, gate::kWriterByte);
  mutex_.unlock();
}

}  // namespace recfile
