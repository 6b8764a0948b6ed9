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
// Snapshots: a published state is never changed while anyone holds it.
// A change works on a state of its own and publishes it whole when it
// answers RM_OK. That state is the one before the previous change, brought
// up to date by making that change's writes again, as soon as no snapshot
// holds it; so a change costs about what it writes. While a snapshot is
// held across changes, each change copies the whole file instead: fine
// for tests up to about 1e5 records. Each file keeps up to two states.
#ifndef RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_ENGINE_H
#define RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_ENGINE_H

// MemoryEngine() (engines.h) answers the process-wide engine; it is never
// destroyed, so opens may still end while static objects are torn down.
#include "engines.h"

#endif  // RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_ENGINE_H
