// local_files.h - record files on the local file system, each an LMDB
// store (lmdb_storage.h) with its lock file beside it, as StoreFiles
// (store_files.h) for the table engine.
//
// Names are paths. An open holds a flock on a descriptor of its own
// (shared, or exclusive for OpenMode::kExclusive), which separates opens
// in one process as well as in different processes; a create that
// replaces a file takes an exclusive one first. Record locks are open file
// description locks on one byte per position, past any length the file
// can reach, on a descriptor of the open's own: other opens' descriptors
// conflict with it, its own locks do not, and they go with the descriptor
// or the process.
#ifndef RECFILE_STORAGE_LMDB_LOCAL_FILES_H
#define RECFILE_STORAGE_LMDB_LOCAL_FILES_H

#include "store_files.h"

namespace recfile {

// The one StoreFiles of local files; never destroyed.
StoreFiles& LocalFiles();

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_LOCAL_FILES_H
