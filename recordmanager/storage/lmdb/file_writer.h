// file_writer.h - the writers' gate of a local file (store_files.h says
// what a gate guarantees), shared by every process that opens the file.
#ifndef RECFILE_STORAGE_LMDB_FILE_WRITER_H
#define RECFILE_STORAGE_LMDB_FILE_WRITER_H

#include <chrono>
#include <mutex>
#include <string>

#include "store_files.h"

namespace recfile {

// The right to change a file, held by one change at a time or by one
// transaction from its first change of the file until it ends. LMDB has a
// writer lock of its own, but it cannot be waited for with a bound, and a
// transaction holds the writer across calls.
//
// The gate is a robust, process-shared mutex in a small shared memory
// object named after the file's device and inode (/dev/shm/recfile-gate-*):
// a free writer costs one atomic exchange each way and no system call. A
// holder that dies, thread or process, leaves the mutex to the next taker,
// which finds the file as LMDB's recovery and the transaction log leave it.
//
// A waiter does not sleep in the mutex's queue. Waiters form a line (a
// second robust mutex in the object): the one at its head tries the writer
// again after a growing pause (50 us to 1 ms) until its bound runs out,
// the others sleep in the line's queue until the head is served or gives
// up. Waiters queued on the writer itself turn every unlock into a wake-up
// call and hand the gate between processes at each change; measured with
// 2, 4 and 8 writer processes that kept 0.25 to 0.43 of one writer's rate.
// Every waiter trying on its own (pauses up to 20 ms) kept 0.56 to 0.99,
// but left a freed writer idle for up to the longest pause while all
// waiters slept.

// The object is made whole as a nameless file and linked into place, so no
// opener sees one half set up; it carries the data file's mode and group.
// Every open using it holds a read lock on the data file's second byte (the
// first orders map resizes) from before it maps the object until it
// closes; the last one, finding it can lock the byte alone, unlinks the
// object. One left by a process killed or ended without closing is used
// again (a dead holder is recovered as above) and goes at the next last
// close; the object of a file deleted meanwhile stays (88 bytes). An
// object of this user's that is no gate of this layout (an older build's,
// or left for a file that had the same inode) is removed and made anew by
// an open that finds the byte locked by no other open.
//
// Fallback: where the object cannot be made or opened (no /dev/shm or
// /proc, an object of another user without access, or one of another
// layout while other opens have the file),
// the gate is a mutex among this process's threads plus a write lock on
// that byte, polled as above. The shared gate's read locks keep such a
// writer out (within its bound) while any process using the shared gate
// has the file open, so the two kinds of gate never let two writers in
// together. Files are not shared between machines (LMDB's lock file is
// shared memory too), so a gate local to one machine is enough.
struct GateObject;

class FileWriter final : public WriterGate {
 public:
  // `path` is the data file; without write access to it nothing writes,
  // and the gate is the in-process mutex alone.
  explicit FileWriter(const std::string& path, bool writable);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // False when the writer was not free within `wait` (at once with zero).
  // REQUIRES: the calling thread does not hold it already.
  bool Lock(std::chrono::milliseconds wait) override;
  // Only by the thread that locked it.
  void Unlock() override;

 private:
  bool LockShared(std::chrono::milliseconds wait);
  bool LockFallback(std::chrono::milliseconds wait);

  std::timed_mutex mutex_;
  int fd_ = -1;
  GateObject* gate_ = nullptr;  // the shared mutex, when it could be mapped
  std::string gate_name_;       // its name, to unlink at the last close
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_FILE_WRITER_H
