// abandon.h - letting go of an LMDB environment that a faulted write
// transaction left, without the calls that would trust its state.
#ifndef RECFILE_STORAGE_LMDB_DEFENCE_ABANDON_H
#define RECFILE_STORAGE_LMDB_DEFENCE_ABANDON_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>

namespace recfile {
namespace lmdb {

// Lets go of LMDB's writer lock when this thread holds it, for a write
// transaction that faulted and cannot be aborted: see abandon.cpp.
// False when the lock could not be found, and is still held.
bool ReleaseFaultedWriterLock(MDB_env* env);
// Lets go of what an environment left by a faulted write transaction
// holds in the system, in place of mdb_env_close, which would free that
// transaction's pages and lists as the jump out of LMDB left them
// (half-linked: freeing them corrupts the heap). Its descriptors are
// closed (and with them LMDB's locks on its lock file) and the data
// file's map, found at `map_start` with `map_size` bytes, unmapped when
// the environment names that same address (0: the map stays); its memory
// is left allocated, and the lock file's map stays, where the reader slot
// of each thread is cleared as the thread ends. Nothing here reads the
// map, which may no longer be backed by the file. Where the
// environment's fields cannot be checked nothing is touched, and the
// descriptors stay open until the process ends.
void LeaveAbandonedEnvironment(MDB_env* env, uintptr_t map_start, size_t map_size);

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_DEFENCE_ABANDON_H
