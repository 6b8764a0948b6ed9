// writer_gate.h - the right to change a local record file, held by one
// change at a time or by one transaction from its first change of the
// file until it ends.
//
// LMDB has a writer lock of its own, but it cannot be waited for with a
// bound, and a transaction holds LMDB's writer across calls: every writer
// passes this gate first, so that a writer that finds the file held
// answers after its bound rather than waiting inside LMDB.
//
// The gate is a robust, process-shared mutex in a file beside the data
// file, NAME-gate (gate_file.h), mapped by every open for writing: it
// reaches exactly the processes LMDB's own lock file reaches, in another
// mount namespace or container that shares the volume too, and leaves
// nothing outside the file's folder. A free writer costs one atomic
// exchange each way and no system call. A holder that dies, thread or
// process, leaves the mutex to the next taker, which finds the file as
// LMDB's recovery and the transaction log leave it.
//
// A waiter does not sleep in the mutex's queue. Waiters form a line (a
// second robust mutex in the file): the one at its head tries the writer
// again after a growing pause (50 us to 1 ms) until its bound runs out,
// the others sleep in the line's queue until the head is served or gives
// up. Waiters queued on the writer itself turn every unlock into a wake-up
// call and hand the gate between processes at each change (2 to 8 writer
// processes then kept 0.25 to 0.43 of one writer's rate); every waiter
// trying on its own left a freed writer idle for up to its longest pause.
//
// Locks on the data file (byte_locks.h). A user who may only read the
// data file can take read locks on it, so the gate never waits for a
// write lock there in its normal course, and never counts read locks:
//  - Byte 1: every open of the shared gate holds a read lock on it from
//    open to close. It keeps out a writer without the shared gate (the
//    fallback below, here or in an earlier build), and lets anyone else
//    in. A read-only user's read lock there changes nothing.
//  - One byte of a region named by the gate file: each open of the gate
//    holds a write lock on a byte of its gate's region, and then looks
//    for a write lock in any other region. Someone there uses another gate
//    file: this one's name was removed by hand and made anew while that
//    open had the old one, which no later open can reach. Of two such
//    opens at least one sees the other (each takes its byte before it
//    looks), and that one takes the fallback gate, whose wait is bounded,
//    instead of the new file, so no writer waits inside LMDB for a writer
//    of another gate file without bound. A read-only user can only keep
//    an open from taking a byte (read locks there do not show to the
//    look), which leaves that open unseen by a later one: it cannot make
//    anyone wait or fail.
// The gate file itself can be opened only by users who may write the data
// file, so its own locks (gate_file.h) are out of a read-only user's reach:
// it is the place for any further lock that only writers should take, and
// holds the record locks (record_locks.h). The other locks the local files
// take on the data file (the open's flock and byte 2, the resize lock on
// byte 0, the record locks' copies for earlier builds) are not the gate's,
// and a read-only descriptor can take those too (local_files.h,
// lmdb_storage.h, record_locks.h).
//
// Fallback: where the gate file cannot be made or opened (a folder this
// user cannot write, a file system without such files or without these
// locks, a gate file of someone this user cannot share), or where another
// gate file is in use as above, the gate is a mutex among this process's
// threads plus a write lock on byte 1, polled as above, held while
// writing. The shared gate's read locks keep such a writer out (within
// its bound) while any process using the shared gate has the file open,
// so the two kinds of gate never let two writers in together. A user
// who may only read the data file can hold a fallback writer out (a read
// lock on byte 1), so the fallback is only what is left where the shared
// gate cannot be had. Earlier builds: legacy_gate.h.
//
// Files are not shared between machines (LMDB's lock file is shared
// memory too), so a gate local to one machine is enough.
#ifndef RECFILE_STORAGE_GATE_WRITER_GATE_H
#define RECFILE_STORAGE_GATE_WRITER_GATE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "gate_file.h"
#include "legacy_gate.h"

namespace recfile {

class LocalWriterGate {
 public:
  // `path` is the data file; without write access to it nothing writes,
  // and the gate is the in-process mutex alone (no file is made).
  LocalWriterGate(const std::string& path, bool writable);
  ~LocalWriterGate();
  LocalWriterGate(const LocalWriterGate&) = delete;
  LocalWriterGate& operator=(const LocalWriterGate&) = delete;

  // RM_OK, or RM_ACCESS_DENIED when NAME-gate is a symbolic link, not a
  // regular file, or a file of an owner companion_owner.h refuses or that
  // others may write where they may not write the data file: the open
  // must then fail, with nothing written.
  int16_t status() const { return status_; }

  // False when the writer was not free within `wait` (at once with zero).
  // REQUIRES: the calling thread does not hold it already.
  bool Lock(std::chrono::milliseconds wait);
  // Only by the thread that locked it.
  void Unlock();

 private:
  void OpenShared(const std::string& path);
  bool TakePresence();
  bool LockShared(std::chrono::milliseconds wait);
  bool TakeLegacy(std::chrono::milliseconds wait);
  bool LockFallback(std::chrono::milliseconds wait);

  std::timed_mutex mutex_;  // the fallback's, among this process's threads
  int fd_ = -1;             // the data file, open for writing
  struct stat data_ {};
  gate::GateFile file_;
  gate::GateLayout* gate_ = nullptr;  // the shared mutex, when the file could be had
  off_t presence_ = -1;               // the byte of the gate's region this open holds
  gate::LegacyGate legacy_;
  int64_t next_look_ = 0;  // when to look for the earlier builds' object (coarse ns)
  int16_t status_ = 0;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_GATE_WRITER_GATE_H
