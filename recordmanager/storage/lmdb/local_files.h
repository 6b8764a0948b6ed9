// local_files.h - record files on the local file system, each an LMDB
// store (lmdb_storage.h) with its lock file beside it, as StoreFiles
// (store_files.h) for the table engine.
//
// Names are paths. An open holds a read lock on the data file's third byte
// (an open file description lock, on a descriptor of its own), an exclusive
// open or a replacing create a write lock, which only a descriptor open for
// writing can take: a user who may only read the file cannot keep the
// owner's opens out. A flock is taken as well for earlier builds. These separate
// opens in one process as well as in different processes. Record locks are open file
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
