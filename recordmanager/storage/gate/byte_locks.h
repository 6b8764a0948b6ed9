// byte_locks.h - open file description locks on single bytes, the only
// kind of lock the writers' gate takes on a file, and where they sit.
//
// These locks belong to the open file description: they conflict with
// every other description's, in this process as in another, and go when
// the last descriptor of theirs closes or their process dies. A read lock
// needs a descriptor open for reading, a write lock one open for writing:
// a user who may only read a file can hold read locks on it, never write
// locks, so nothing here ever waits for a write lock such a user could
// block, and no test of "is anyone else here" counts read locks.
#ifndef RECFILE_STORAGE_GATE_BYTE_LOCKS_H
#define RECFILE_STORAGE_GATE_BYTE_LOCKS_H

#include <sys/types.h>

#include <chrono>

namespace recfile {
namespace gate {

// The data file's bytes the gate uses.
//  - 1: every open of the shared gate holds a read lock on it; a writer
//    without the shared gate (the fallback) holds a write lock while it
//    writes. Earlier builds take the same locks on it.
//  - kPresenceBase onwards: each open of a shared gate holds a write lock
//    on one byte of its gate's region (gate_file.h tells why). Byte 0 and
//    the record locks at 2^40 + position lie below.
constexpr off_t kWriterByte = 1;
constexpr off_t kPresenceBase = off_t{1} << 42;
constexpr off_t kPresenceRegions = 65536;
constexpr off_t kPresenceRegionSize = 4096;

// Tries a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on `length` bytes at
// `start` once. False with errno EAGAIN (or EACCES) when another
// description holds a conflicting lock, another errno when the file
// system has no such locks.
bool TryLock(int fd, short type, off_t start, off_t length = 1);

// Tries until `deadline` with a growing pause (50 us to 20 ms): the kernel
// has no timed wait for these locks. True also where the file system has
// no such locks at all (nothing to wait for then).
bool PollLock(int fd, short type, off_t start, std::chrono::steady_clock::time_point deadline);

// Whether another description holds a write lock anywhere in `length`
// bytes at `start`. Read locks do not show (see above). False where the
// file system cannot tell.
bool WriteLockedByOther(int fd, off_t start, off_t length);

}  // namespace gate
}  // namespace recfile

#endif  // RECFILE_STORAGE_GATE_BYTE_LOCKS_H
