// lmdb_errors.h - LMDB and system error codes as RM_* statuses, for the
// LMDB storage's sources only.
#ifndef RECFILE_RECORDMANAGER_LMDB_ERRORS_H
#define RECFILE_RECORDMANAGER_LMDB_ERRORS_H

#include <cstdint>

namespace recfile {

// Internal answer of a write that ran out of map: the storage grows the
// map and runs the change again. Never leaves the storage.
constexpr int16_t kStorageMapFull = -1;
// Internal answer of a transaction start that found the file grown by
// another process beyond this process's map.
constexpr int16_t kStorageMapResized = -2;

int16_t TranslateLmdbError(int rc);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_LMDB_ERRORS_H
