// record_locks.cpp - record locks in the gate file and, where they can be
// had, in the data file (record_locks.h tells why both).
#include "record_locks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "byte_locks.h"
#include "env.h"
#include "rmcall.h"

namespace recfile {
namespace gate {

namespace {

off_t RecordByte(uint32_t position) { return kRecordBase + static_cast<off_t>(position); }

bool Conflict(int err) { return err == EAGAIN || err == EACCES; }

}  // namespace

RecordLocks::RecordLocks(std::string path, int read_fd, bool read_only)
    : path_(std::move(path)), read_fd_(read_fd), read_only_(read_only) {}

RecordLocks::~RecordLocks() {
  // Closing the descriptors lets go of their locks; the count goes down
  // once the gate file's are gone.
  if (gate_fd_ >= 0 && !held_.empty()) {
    TryLock(gate_fd_, F_UNLCK, kRecordBase, off_t{1} << 32);
    __atomic_sub_fetch(&gate_.layout()->record_locks, static_cast<uint32_t>(held_.size()),
                       __ATOMIC_SEQ_CST);
  }
  gate_.Close();
  if (data_fd_ >= 0) Env::Default().Close(data_fd_);
}

// The files are opened by the first lock or check, once: an open that
// never locks or changes a record costs nothing here.
int16_t RecordLocks::Ready() {
  std::call_once(opened_, [this] { open_status_ = OpenFiles(); });
  return open_status_;
}

int16_t RecordLocks::OpenFiles() {
  Env& env = Env::Default();
  data_fd_ = env.Open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (data_fd_ < 0) return read_only_ ? RM_OPERATION_NOT_ALLOWED : RM_IO_ERROR;
  struct stat data;
  if (env.Fstat(data_fd_, &data) != 0) return RM_IO_ERROR;
  switch (gate_.Open(path_, data)) {
    case GateFile::Outcome::kOpened:
      gate_fd_ = gate_.fd();
      return RM_OK;
    case GateFile::Outcome::kRefused:
      return RM_ACCESS_DENIED;
    case GateFile::Outcome::kNone:
      return RM_OK;  // the data file alone, as earlier builds lock
  }
  return RM_OK;
}

// The gate file's byte first: it decides among opens that have one. Then
// the data file's, for opens that lock there alone.
RecordLocks::Try RecordLocks::TryOnce(off_t byte) {
  if (gate_fd_ < 0) return TryData(byte);
  // Counted before the lock is taken: a check that finds no count finds
  // no lock.
  __atomic_add_fetch(&gate_.layout()->record_locks, 1, __ATOMIC_SEQ_CST);
  Try taken = Try::kHeld;
  if (!TryLock(gate_fd_, F_WRLCK, byte)) {
    taken = Conflict(errno) ? Try::kHeld : Try::kError;
  } else {
    taken = TryData(byte);
    if (taken != Try::kTaken) TryLock(gate_fd_, F_UNLCK, byte);
  }
  if (taken != Try::kTaken) __atomic_sub_fetch(&gate_.layout()->record_locks, 1, __ATOMIC_SEQ_CST);
  return taken;
}

// With the gate file's lock held where there is a gate file.
RecordLocks::Try RecordLocks::TryData(off_t byte) {
  if (TryLock(data_fd_, F_WRLCK, byte)) return Try::kTaken;
  if (!Conflict(errno)) return gate_fd_ >= 0 ? Try::kTaken : Try::kError;
  // Only a write lock there is another open's record lock; a read lock
  // is a reader's, and the gate file's lock holds the record then.
  if (gate_fd_ >= 0 && !WriteLockedByOther(data_fd_, byte, 1)) return Try::kTaken;
  return Try::kHeld;
}

int16_t RecordLocks::Lock(uint32_t position, bool wait, std::chrono::milliseconds bound) {
  const int16_t ready = Ready();
  if (ready != RM_OK) return ready;
  if (held_.count(position) != 0) return RM_OK;
  const off_t byte = RecordByte(position);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause(100);
  for (;;) {
    switch (TryOnce(byte)) {
      case Try::kTaken:
        held_.insert(position);
        return RM_OK;
      case Try::kError:
        return RM_IO_ERROR;
      case Try::kHeld:
        break;
    }
    if (!wait || std::chrono::steady_clock::now() >= deadline) return RM_RECORD_LOCKED;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

void RecordLocks::Unlock(uint32_t position) {
  if (held_.erase(position) == 0) return;
  const off_t byte = RecordByte(position);
  TryLock(data_fd_, F_UNLCK, byte);
  if (gate_fd_ < 0) return;
  TryLock(gate_fd_, F_UNLCK, byte);
  __atomic_sub_fetch(&gate_.layout()->record_locks, 1, __ATOMIC_SEQ_CST);
}

// Asked as read locks would be: only write locks show, and in either file
// only another open's record lock is one. The gate file is asked only
// while it counts locks (this open's own among them).
int16_t RecordLocks::Check(uint32_t position) {
  static_cast<void>(Ready());
  const off_t byte = RecordByte(position);
  if (gate_fd_ >= 0 && __atomic_load_n(&gate_.layout()->record_locks, __ATOMIC_SEQ_CST) != 0 &&
      WriteLockedByOther(gate_fd_, byte, 1)) {
    return RM_RECORD_LOCKED;
  }
  const int data = data_fd_ >= 0 ? data_fd_ : read_fd_;
  if (data >= 0 && WriteLockedByOther(data, byte, 1)) return RM_RECORD_LOCKED;
  return RM_OK;
}

void RecordLocks::AbandonAfterFork() {
  // The parent's locks belong to the descriptions both processes share:
  // closing the child's descriptors keeps them.
  gate_.Abandon();
  gate_fd_ = -1;
  if (data_fd_ >= 0) Env::Default().Close(data_fd_);
  data_fd_ = -1;
}

}  // namespace gate
}  // namespace recfile
