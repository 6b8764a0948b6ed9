// memory_files.h - record files in this process's memory, each a memory
// store (memory_store.h), as StoreFiles (store_files.h) for the table
// engine: so that "mem:" files run exactly the record code local files
// run.
//
// Files live until the process ends or a create replaces them; nothing is
// durable. Names are any non-empty text. Holds, the writers' gate and
// record locks are this process's own: no other process sees these files.
#ifndef RECFILE_STORAGE_MEMORY_MEMORY_FILES_H
#define RECFILE_STORAGE_MEMORY_MEMORY_FILES_H

#include "store_files.h"

namespace recfile {

// The one StoreFiles of memory files; never destroyed.
StoreFiles& MemoryFiles();

}  // namespace recfile

#endif  // RECFILE_STORAGE_MEMORY_MEMORY_FILES_H
