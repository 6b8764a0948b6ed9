// lmdb_system.h - raw LMDB with the record manager's logical layout, written
// directly against LMDB's API: what our layers would cost if they cost
// nothing.
#ifndef RECFILE_BENCH_LMDB_SYSTEM_H
#define RECFILE_BENCH_LMDB_SYSTEM_H

#include <memory>

#include "system.h"

namespace bench {

std::unique_ptr<System> MakeLmdbSystem();
// The same, opened in the unsynced tier the way the record manager opens an
// unsynced file (MDB_NOSYNC | MDB_WRITEMAP): the anchor for that tier. It
// offers no other tier.
std::unique_ptr<System> MakeLmdbWritemapSystem();
// The unsynced tier as LMDB's users commonly run it: MDB_NOSYNC |
// MDB_WRITEMAP with the map sized once, large, before the open, so that it
// never fills or moves. It offers no other tier.
std::unique_ptr<System> MakeLmdbPresizedSystem();

}  // namespace bench

#endif  // RECFILE_BENCH_LMDB_SYSTEM_H
