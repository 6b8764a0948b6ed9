// engines.h - the engines, and which one keeps a file of a given name.
//
// Each engine's folder defines its own accessor below; nothing outside an
// engine's folder includes that engine's headers.
#ifndef RECFILE_STORAGE_ENGINES_H
#define RECFILE_STORAGE_ENGINES_H

#include <string>

#include "engine.h"

namespace recfile {

// The engine for `name` and the name that engine knows the file by:
//   "mem:NAME"      NAME on the in-memory engine
//   "pg:NAME", "postgresql://...?file=NAME", "postgres://...?file=NAME"
//                   the whole name, on the PostgreSQL engine
//   anything else   a path, on the LMDB engine
Engine& EngineFor(const std::string& name, std::string* engine_name);

// Whether `name` is one of the PostgreSQL engine's forms.
bool IsServerName(const std::string& name);

// The local engine: the table engine (storage/table/) over local files,
// each record file one LMDB store (storage/lmdb/): one LMDB data file
// with its lock file beside it, named as the file with "-lock" appended.
// Names are paths; local_files.h tells how opens keep each other out.
Engine& LmdbEngine();

// The in-memory engine: the table engine over files in this process's
// memory (storage/memory/), which live until it ends or a create replaces
// them; nothing is durable. For tests and scratch files.
Engine& MemoryEngine();

// The PostgreSQL engine (storage/postgres/): each record file is a table
// of its records on a server, with an index per key (pg_sql.h gives the
// layout); names as pg_name.h describes them. In a build without libpq
// every such name answers RM_INVALID_FILENAME.
Engine& PostgresEngine();

}  // namespace recfile

#endif  // RECFILE_STORAGE_ENGINES_H
