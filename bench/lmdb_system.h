// lmdb_system.h - raw LMDB with the record manager's logical layout, written
// directly against LMDB's API: what our layers would cost if they cost
// nothing.
#ifndef RECFILE_BENCH_LMDB_SYSTEM_H
#define RECFILE_BENCH_LMDB_SYSTEM_H

#include <memory>

#include "system.h"

namespace bench {

std::unique_ptr<System> MakeLmdbSystem();

}  // namespace bench

#endif  // RECFILE_BENCH_LMDB_SYSTEM_H
