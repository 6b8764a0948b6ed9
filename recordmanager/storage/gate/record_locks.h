// record_locks.h - the record locks of one open of a local record file.
//
// A record lock is a write lock, an open file description lock, on one
// byte per record position, 2^40 + position, on descriptors of the open's
// own: every other open's descriptors conflict with it, in this process as
// in another, its own do not, and it goes with the open or its process.
//
// Where. Such a byte in the data file is no place for the lock alone: a
// user who may only read the data file can hold read locks on any byte of
// it, and a read lock there keeps every write lock out, which would make
// the owner's locking gets answer 73 for as long as that user likes. So
// the lock is taken in the writers' gate file, NAME-gate (gate_file.h),
// which only users who may write the data file can open at all; and, where
// it can be had, on the same byte of the data file as well, where earlier
// builds keep theirs. A record is held by another open when either place
// shows that open's write lock. A conflict in the data file is told apart
// by the conflicting lock's type: a write lock is a record lock (only a
// descriptor open for writing can take one), a read lock only a reader's,
// which locks no record, and this open then holds the record by the gate
// file's lock alone.
//
// Opens that lock in the data file alone: those of earlier builds, and
// those of this build that could not open the gate file (a folder the
// opener may not write while no gate file is there, a gate file of another
// layout still in use, a file system without such files); a planted gate
// file an open must not trust answers RM_ACCESS_DENIED instead. Between
// them and the rest:
//  - An earlier build's lock is seen by this build's locks and checks:
//    it is a write lock in the data file.
//  - This build's lock is seen by theirs wherever it could be taken in the
//    data file too, which is always but under the next case.
//  - While a reader holds a read lock on a record's byte of the data file,
//    an open of this build locks that record by the gate file alone. An
//    open locking in the data file alone cannot lock the record then
//    either (the reader's lock keeps it out, as it always did; only opens
//    of the gate file are out of the reader's reach), but its update or
//    delete does not see this build's lock, and once the reader lets go
//    it can lock the record too while this build still holds it. Only a
//    reader who sets out to, beside an earlier build or such an open, can
//    bring two opens to one record, never lock the owner out.
//  - Opens of this build that use different gate files (one removed by
//    hand and made again while an open still had it) still meet on the
//    data file's bytes, with the same exception.
// Every wait for a record lock is bounded by the caller's bound.
//
// Cost. The first lock or check of an open opens the data file for writing
// and the gate file, once. A check (every update and delete) asks the data
// file, as earlier builds did, and the gate file only while that counts
// record locks held in it (GateLayout::record_locks): a change while no
// record is locked costs the one system call it did.
#ifndef RECFILE_STORAGE_GATE_RECORD_LOCKS_H
#define RECFILE_STORAGE_GATE_RECORD_LOCKS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "gate_file.h"

namespace recfile {
namespace gate {

// The first record's byte. Bytes 0 to 2 of the data file order map
// resizes, writers and opens; the gate's presence bytes lie above
// (byte_locks.h). Positions are 32 bits, so no lock reaches them.
constexpr off_t kRecordBase = off_t{1} << 40;

class RecordLocks {
 public:
  // `path` is the data file, `read_fd` a descriptor of it the open keeps
  // (checks use it where the file cannot be opened for writing), not
  // owned. `read_only`: the open may not change the file, which makes a
  // lock the file's rights refuse RM_OPERATION_NOT_ALLOWED.
  RecordLocks(std::string path, int read_fd, bool read_only);
  ~RecordLocks();  // lets go of every lock
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Takes the lock on `position` (holding it already is no error). When
  // another open holds it: RM_RECORD_LOCKED at once, or with `wait` after
  // polling until `bound` has passed (100 us to 20 ms apart: the kernel
  // has no timed wait for these locks). RM_OPERATION_NOT_ALLOWED or
  // RM_IO_ERROR when the file cannot be opened for writing, RM_IO_ERROR
  // when the file system has no such locks at all, RM_ACCESS_DENIED for a
  // gate file not to be trusted (gate_file.h).
  // REQUIRES: calls of Lock and Unlock are not made at once.
  int16_t Lock(uint32_t position, bool wait, std::chrono::milliseconds bound);
  void Unlock(uint32_t position);
  // RM_RECORD_LOCKED when another open holds a lock on `position`, else
  // RM_OK (also where the file system cannot tell).
  int16_t Check(uint32_t position);
  // In a forked child: closes this process's descriptors without touching
  // the locks and the gate file's name, which the parent still holds.
  void AbandonAfterFork();

 private:
  enum class Try { kTaken, kHeld, kError };
  int16_t Ready();
  int16_t OpenFiles();
  Try TryOnce(off_t byte);
  Try TryData(off_t byte);

  const std::string path_;
  const int read_fd_;
  const bool read_only_;
  std::once_flag opened_;
  int16_t open_status_ = 0;
  int data_fd_ = -1;  // the data file, open for writing
  GateFile gate_;
  int gate_fd_ = -1;  // the gate file, when it could be had
  std::set<uint32_t> held_;
};

}  // namespace gate
}  // namespace recfile

#endif  // RECFILE_STORAGE_GATE_RECORD_LOCKS_H
