// engines.cpp - the one place that knows every engine.
#include "engines.h"

#include <cstring>
#include <memory>

#include "local_files.h"
#include "memory_files.h"
#include "table_engine.h"

namespace recfile {

namespace {

// Picks the storage engine for a file name by looking at its prefix alone; nothing is opened here.
// The comparison is case-sensitive, and a name matching no prefix goes to LMDB.
bool StartsWith(const std::string& name, const char* prefix) {
  return name.compare(0, std::strlen(prefix), prefix) == 0;
}

constexpr char kMemoryPrefix[] = "mem:";
// sizeof counts the terminating NUL, so "mem:" gives 5 - 1 = 4.
constexpr size_t kMemoryPrefixLength = sizeof kMemoryPrefix - 1;

#ifndef RECFILE_HAVE_POSTGRES
// Built without libpq: a server name is a name this build cannot open.
class NoServerEngine final : public Engine {
 public:
  int16_t Create(const std::string&, const std::string&, const FileShape&, bool) override {
    return RM_INVALID_FILENAME;
  }
  int16_t Open(const std::string&, OpenMode, ShapeOf, std::unique_ptr<StoredFile>*) override {
    return RM_INVALID_FILENAME;
  }
};
#endif

}  // namespace

bool IsServerName(const std::string& name) {
  return StartsWith(name, "pg:") || StartsWith(name, "postgresql://") ||
         StartsWith(name, "postgres://");
}

#ifndef RECFILE_HAVE_POSTGRES
Engine& PostgresEngine() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static NoServerEngine* engine = new NoServerEngine();
  return *engine;
}
#endif

Engine& LmdbEngine() {
  // Never destroyed: opens may outlive static destruction.
  static Engine* engine = NewTableEngine(&LocalFiles()).release();
  return *engine;
}

Engine& MemoryEngine() {
  static Engine* engine = NewTableEngine(&MemoryFiles()).release();
  return *engine;
}

Engine& EngineFor(const std::string& name, std::string* engine_name) {
  if (StartsWith(name, kMemoryPrefix)) {
    // "mem:a" is passed on as "a", and "mem:" alone as an empty name.
    engine_name->assign(name, kMemoryPrefixLength, std::string::npos);
    return MemoryEngine();
  }
  *engine_name = name;
  if (IsServerName(name)) return PostgresEngine();
  return LmdbEngine();
}

}  // namespace recfile
