// lmdb_errors.h - LMDB and system error codes as RM_* statuses, for the
// LMDB storage's sources only.
#ifndef RECFILE_RECORDMANAGER_LMDB_ERRORS_H
#define RECFILE_RECORDMANAGER_LMDB_ERRORS_H

#include <cstdint>

#include "store.h"

namespace recfile {

// A write that ran out of map answers the store's kStoreFull: Write grows
// the map and runs the change again; a held write hands it on.
constexpr int16_t kStorageMapFull = kStoreFull;
// Internal answer of a transaction start that found the file grown by
// another process beyond this process's map.
constexpr int16_t kStorageMapResized = -2;
// Internal answer of a write that found the map's place unknown: Write
// looks for it again before the change (map_bounds.h).
constexpr int16_t kStorageMapUnknown = -3;

int16_t TranslateLmdbError(int rc);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_LMDB_ERRORS_H
