// table_engine.h - the table engine: the record-level Engine (engine.h)
// written once over ordered stores (store.h).
//
// Each record file is one store whose tables record_format.h lays out: a
// table of records by position, one table per key over encoded values and
// sequences, and a few entries of the file as a whole. Every behaviour
// engine.h promises, versions and conflicts, unique and fixed keys,
// duplicates in insertion order, distinct counts, positions, transactions
// across calls, is built here, so that every store, on disk or in
// memory, gives the same answers; a store only keeps ordered tables.
//
// Where the files live, who holds them open, their writers' gate and
// their record locks come from a StoreFiles (store_files.h): local files
// holding LMDB stores, or files in this process's memory.
#ifndef RECFILE_STORAGE_TABLE_TABLE_ENGINE_H
#define RECFILE_STORAGE_TABLE_TABLE_ENGINE_H

#include <memory>

#include "engine.h"
#include "store_files.h"

namespace recfile {

// An engine over the files of `files`, which must outlive it.
std::unique_ptr<Engine> NewTableEngine(StoreFiles* files);

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_TABLE_ENGINE_H
