// lmdb_engine.h - the local engine: each record file is one LMDB data file
// (MDB_NOSUBDIR) with its lock file beside it, named as the file with
// "-lock" appended.
//
// Names are paths. Opens hold a flock on a descriptor of their own (shared,
// or exclusive for OpenMode::kExclusive), which separates opens in one
// process as well as in different processes; a create that replaces a file
// takes an exclusive one first. Every open of one file in a process shares
// one LMDB environment (open_files.h).
#ifndef RECFILE_STORAGE_LMDB_LMDB_ENGINE_H
#define RECFILE_STORAGE_LMDB_LMDB_ENGINE_H

#include "engine.h"

namespace recfile {

// The process's LMDB engine.
Engine& LmdbEngine();

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_LMDB_ENGINE_H
