// engines.h - which engine keeps a file of a given name.
#ifndef RECFILE_STORAGE_ENGINES_H
#define RECFILE_STORAGE_ENGINES_H

#include <string>

#include "engine.h"

namespace recfile {

// The engine for `name` and the name that engine knows the file by:
//   "mem:NAME"   the in-memory engine (NAME); files live in the process
//   anything else  a path, the LMDB engine
Engine& EngineFor(const std::string& name, std::string* engine_name);

}  // namespace recfile

#endif  // RECFILE_STORAGE_ENGINES_H
