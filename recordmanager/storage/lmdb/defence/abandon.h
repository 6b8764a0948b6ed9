// abandon.h - letting go of an LMDB environment that a faulted write
// transaction left, without the calls that would trust its state.
#ifndef RECFILE_STORAGE_LMDB_DEFENCE_ABANDON_H
#define RECFILE_STORAGE_LMDB_DEFENCE_ABANDON_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>

namespace recfile {
namespace lmdb {

// What became of LMDB's writer lock after a write transaction faulted.
enum class WriterLock {
  kReleased,  // this thread held it and let go: other writers go on
  kNotHeld,   // this thread did not hold it (the fault came before the
              // transaction took it, or after its commit let it go)
  // Nothing was touched and the lock stays held until this process ends:
  // the running LMDB or C library is not the one whose private layout this
  // reads (see below), or LMDB's fields did not agree with what its public
  // calls tell. Writers in other processes wait for it meanwhile.
  kLeftHeld,
};

// Lets go of LMDB's writer lock when this thread holds it, for a write
// transaction that faulted and cannot be aborted: see abandon.cpp.
WriterLock ReleaseFaultedWriterLock(MDB_env* env);
// Lets go of what an environment left by a faulted write transaction
// holds in the system, in place of mdb_env_close, which would free that
// transaction's pages and lists as the jump out of LMDB left them
// (half-linked: freeing them corrupts the heap). Its descriptors are
// closed (and with them LMDB's locks on its lock file) and the data
// file's map, found at `map_start` with `map_size` bytes (FindMapStart,
// map_bounds.h), unmapped when LMDB's own record of where it mapped the
// file names that same address (0: the map stays; an address read from
// the file, as mdb_env_info's me_mapaddr is, is never used); its memory
// is left allocated, and the lock file's map stays, where the reader slot
// of each thread is cleared as the thread ends. Nothing here reads the
// map, which may no longer be backed by the file. Where the
// environment's fields cannot be checked nothing is touched, and the
// descriptors stay open until the process ends.
void LeaveAbandonedEnvironment(MDB_env* env, uintptr_t map_start, size_t map_size);

// Whether these are exactly the versions whose private layouts abandon.cpp
// copies: LMDB's environment and lock file header (LMDB 0.9.24), and the C
// library's mutex (glibc 2.36). Anything else may have moved a field, and
// nothing of that library's private structures is then read or written.
bool IsCopiedLmdbLayout(int major, int minor, int patch);
bool IsCopiedLibcLayout(const char* version);

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_DEFENCE_ABANDON_H
