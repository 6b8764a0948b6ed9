// memory_engine.h - the in-memory storage engine.
//
// Files live in this process's memory under whatever name the caller
// passes (the record layer passes the part of a file name after "mem:"),
// until the process ends or the file is replaced by a Create. Nothing is
// durable: Durability is accepted and ignored, and every change is simply
// kept in memory once Write answers RM_OK. The engine is for tests and
// scratch work; it keeps every promise of engine.h except surviving a
// crash, so that the record layer and the engine contract tests can run
// without touching the disk.
//
// Snapshots are copy-on-write: a change works on its own copy of the
// file's state, taken at its first write, and publishes the copy whole
// when it answers RM_OK. A change thus costs time in proportion to the
// file's size: fine up to about 1e5 records, not meant for more.
#ifndef RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_ENGINE_H
#define RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_ENGINE_H

#include "engine.h"

namespace recfile {

// The process-wide in-memory engine; never destroyed, so opens may still
// end while static objects are torn down.
Engine& MemoryEngine();

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_ENGINE_H
