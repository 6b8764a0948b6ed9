// local_files.h - record files on the local file system, each an LMDB
// store (lmdb_storage.h) with its lock file beside it, as StoreFiles
// (store_files.h) for the table engine.
//
// Names are paths. An open holds a read lock on the data file's third byte
// (an open file description lock, on a descriptor of its own), an exclusive
// open or a replacing create a write lock, which only a descriptor open for
// writing can take: a user who may only read the file cannot keep the
// owner's opens out. A flock is taken as well for earlier builds. These
// separate opens in one process as well as in different processes. Record
// locks are open file description locks too, in the writers' gate file
// and the data file (storage/gate/record_locks.h says where, why and how
// they meet earlier builds' locks), on descriptors of the open's own: other
// opens' descriptors conflict with them, its own do not, and they go with
// the descriptors or the process.
#ifndef RECFILE_STORAGE_LMDB_LOCAL_FILES_H
#define RECFILE_STORAGE_LMDB_LOCAL_FILES_H

#include "store_files.h"

namespace recfile {

// The one StoreFiles of local files; never destroyed.
StoreFiles& LocalFiles();

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_LOCAL_FILES_H
